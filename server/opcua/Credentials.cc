// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "Credentials.h"

#include "llrf/Exception.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace tessavo {

  namespace {

    // Closes the stream on every way out of readCredentials(), also when fail() throws; fclose()
    // closes the descriptor below it as well.
    struct CloseFile {
      void operator()(std::FILE* file) const { std::fclose(file); }
    };

    [[noreturn]] void fail(const std::string& fileName, const std::string& problem)
    {
      throw llrf::runtime_error(fileName + ": " + problem);
    }

  } // namespace

  Credentials readCredentials(const std::string& fileName)
  {
    // Not blocking, so that a named pipe is refused below rather than waited on.
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if(fd < 0) {
      fail(fileName, std::string("cannot be opened: ") + std::strerror(errno));
    }
    // From here the stream owns fd. Only where fdopen() fails must fd be closed by hand.
    const std::unique_ptr<std::FILE, CloseFile> file(::fdopen(fd, "r"));
    if(!file) {
      ::close(fd);
      fail(fileName, std::string("cannot be read: ") + std::strerror(errno));
    }
    struct stat status {};
    // Asks the open descriptor, not the name, so the checks hold for the very file that is read
    // below, even if the name is replaced meanwhile.
    if(::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
      fail(fileName, "is not a regular file");
    }
    // One bit is enough to refuse: 0640 leaves 040 here, while 0600 and 0400 leave 0.
    if((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
      fail(fileName, "holds a password, but its group or others may access it (chmod 600)");
    }

    std::string text;
    char buffer[4096];
    for(std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;) {
      text.append(buffer, n);
    }
    // Lines end with LF or with CR LF, as editors on either kind of system write them.
    std::vector<std::string> lines;
    // A final line end starts no further line: "op\npw\n" gives "op" and "pw", and "op\npw\n\n"
    // adds one empty line. Without a line end, min() turns npos into the text's size.
    for(std::size_t start = 0; start < text.size();) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      std::string& line = lines.emplace_back(text, start, end - start);
      if(line.ends_with('\r')) {
        line.pop_back();
      }
      start = end + 1;
    }
    // Pads a shorter file with empty lines, so that both indexes below exist and the check for
    // empty values reports what is missing.
    lines.resize(std::max<std::size_t>(lines.size(), 2));
    const Credentials credentials{lines[0], lines[1]};
    if(credentials.username.empty() || credentials.password.empty()) {
      fail(fileName, "needs the user name on its first line and the password on its second");
    }
    // One empty third line passes; a fourth is refused even when it is empty.
    if(lines.size() > 3 || (lines.size() == 3 && !lines[2].empty())) {
      fail(fileName, "has more than two lines");
    }
    return credentials;
  }

} // namespace tessavo
