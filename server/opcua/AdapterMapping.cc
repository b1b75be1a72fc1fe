// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "AdapterMapping.h"

#include "Xml.h"

#include "llrf/Exception.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tessavo {

  namespace {

    struct CloseFile {
      void operator()(std::FILE* file) const { std::fclose(file); }
    };

    [[noreturn]] void fail(const std::string& fileName, const std::string& problem)
    {
      throw llrf::runtime_error(fileName + ": " + problem);
    }

    const xmlNode* findElement(const xmlNode* node, const char* name)
    {
      for(; node != nullptr; node = node->next) {
        if(xml::isElement(node, name)) {
          return node;
        }
        if(const xmlNode* found = findElement(node->children, name)) {
          return found;
        }
      }
      return nullptr;
    }

    bool holdsAFile(const std::string& directory)
    {
      if(directory.empty()) {
        return false;
      }
      std::error_code error;
      for(const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        if(entry.is_regular_file(error)) {
          return true;
        }
      }
      return false;
    }

  } // namespace

  Credentials readCredentials(const std::string& fileName)
  {
    // Not blocking, so that a named pipe is refused below rather than waited on.
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if(fd < 0) {
      fail(fileName, std::string("cannot be opened: ") + std::strerror(errno));
    }
    const std::unique_ptr<std::FILE, CloseFile> file(::fdopen(fd, "r"));
    if(!file) {
      ::close(fd);
      fail(fileName, std::string("cannot be read: ") + std::strerror(errno));
    }
    struct stat status {};
    if(::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
      fail(fileName, "is not a regular file");
    }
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
    for(std::size_t start = 0; start < text.size();) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      std::string& line = lines.emplace_back(text, start, end - start);
      if(line.ends_with('\r')) {
        line.pop_back();
      }
      start = end + 1;
    }
    lines.resize(std::max<std::size_t>(lines.size(), 2));
    const Credentials credentials{lines[0], lines[1]};
    if(credentials.username.empty() || credentials.password.empty()) {
      fail(fileName, "needs the user name on its first line and the password on its second");
    }
    if(lines.size() > 3 || (lines.size() == 3 && !lines[2].empty())) {
      fail(fileName, "has more than two lines");
    }
    return credentials;
  }

  AdapterMapping composeAdapterMapping(const std::string& templateFile, const std::optional<Credentials>& login)
  {
    const xml::Document document = xml::read(templateFile);
    if(!document) {
      fail(templateFile, "cannot be read" + xml::lastError());
    }
    xmlNode* root = xmlDocGetRootElement(document.get());
    if(root == nullptr || !xml::isElement(root, "uamapping")) {
      fail(templateFile, "the root element is not <uamapping>");
    }
    if(findElement(root, "login") != nullptr) {
      fail(templateFile, "holds a <login>; the login comes from the credentials file named in the configuration");
    }
    xmlNode* config = xml::child(root, "config");

    AdapterMapping mapping{{}, 16664};
    if(const xmlNode* server = config != nullptr ? xml::child(config, "server") : nullptr) {
      if(const auto port = xml::attribute(server, "port")) {
        unsigned int number{};
        const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), number);
        if(port->empty() || error != std::errc() || end != port->data() + port->size() || number == 0 ||
           number > 65535) {
          fail(templateFile, "port '" + *port + "' is not a port number from 1 to 65535");
        }
        mapping.port = number;
      }
    }

    if(login) {
      const xmlNode* security = config != nullptr ? xml::child(config, "security") : nullptr;
      if(security == nullptr) {
        fail(templateFile, "a login needs encrypted endpoints: <config> has no <security>");
      }
      std::string unsecure = xml::attribute(security, "unsecure").value_or("");
      std::transform(unsecure.begin(), unsecure.end(), unsecure.begin(),
                     [](unsigned char c) { return std::toupper(c); });
      if(unsecure == "TRUE") {
        fail(templateFile, "a login needs encrypted endpoints only, not <security unsecure=\"true\">");
      }
      // With no trusted certificate the stack accepts every client's certificate, also as a user's identity in place
      // of the password: the login would keep nobody out.
      const std::string trustList = xml::attribute(security, "trustlist").value_or("");
      if(!holdsAFile(trustList)) {
        fail(templateFile,
             "a login needs a trust list: no certificate in <security trustlist=\"" + trustList +
                 "\">, so the server would accept any client's certificate, also in place of the password");
      }
      xmlNode* element = xmlNewChild(config, nullptr, xml::text("login"), nullptr);
      xmlNewProp(element, xml::text("username"), xml::text(login->username.c_str()));
      xmlNewProp(element, xml::text("password"), xml::text(login->password.c_str()));
    }

    xmlChar* dump = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(document.get(), &dump, &size, "UTF-8");
    mapping.text.assign(reinterpret_cast<const char*>(dump), static_cast<std::size_t>(size));
    xmlFree(dump);
    return mapping;
  }

  void writeAdapterMapping(const std::string& mappingFile, const std::string& text)
  {
    const int fd = ::open(mappingFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if(fd < 0) {
      fail(mappingFile,
           errno == EEXIST ? std::string("exists already") : std::string("cannot be created: ") + std::strerror(errno));
    }
    // Owner-only also under a umask that would give more, and whatever the file system's defaults.
    const bool written = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 &&
                         ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int error = errno;
    ::close(fd);
    if(!written) {
      ::unlink(mappingFile.c_str());
      fail(mappingFile, std::string("cannot be written: ") + std::strerror(error));
    }
  }

  void checkPortIsFree(unsigned int port)
  {
    for(const int family : {AF_INET6, AF_INET}) {
      const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if(fd < 0) {
        continue; // no such address family here, so nobody listens on it either
      }
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on); // a connection of an earlier run may linger
      sockaddr_storage address{};
      socklen_t length = 0;
      if(family == AF_INET6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&address);
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = htons(static_cast<std::uint16_t>(port));
        ipv6->sin6_addr = in6addr_any;
        length = sizeof(sockaddr_in6);
      } else {
        auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address);
        ipv4->sin_family = AF_INET;
        ipv4->sin_port = htons(static_cast<std::uint16_t>(port));
        ipv4->sin_addr.s_addr = htonl(INADDR_ANY);
        length = sizeof(sockaddr_in);
      }
      const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
      const int error = errno;
      ::close(fd);
      if(!bound && (error == EADDRINUSE || error == EACCES)) {
        throw llrf::runtime_error("port " + std::to_string(port) + ": " + std::strerror(error) +
                                  (error == EADDRINUSE ? " (is another server running on it?)" : ""));
      }
    }
  }

} // namespace tessavo
