// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "AdapterMapping.h"

#include "Xml.h"

#include "llrf/Exception.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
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

    AdapterMapping mapping{{}, 16664, {}, {}, {}};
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

    const xmlNode* security = config != nullptr ? xml::child(config, "security") : nullptr;
    if(login) {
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

    if(security != nullptr) {
      // The adapter loads both whenever there is a <security>; without them it crashes at its start.
      for(auto [attribute, file] :
          {std::pair{"certificate", &mapping.certificateFile}, std::pair{"privatekey", &mapping.privateKeyFile}}) {
        *file = xml::attribute(security, attribute).value_or("");
        if(file->empty()) {
          fail(templateFile, std::string("<security> names no ") + attribute + " file (attribute " + attribute + ")");
        }
      }
      mapping.trustListDirectory = xml::attribute(security, "trustlist").value_or("");
    }

    // The adapter's default, stated, so that it does not warn at every start that it takes it.
    if(config != nullptr && findElement(config->children, "process_variable_hierarchy") == nullptr) {
      xmlNode* hierarchy = xmlNewChild(config, nullptr, xml::text("process_variable_hierarchy"), nullptr);
      xmlNewProp(xmlNewChild(hierarchy, nullptr, xml::text("unroll"), xml::text("True")), xml::text("pathSep"),
                 xml::text("/"));
    }

    xmlChar* dump = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(document.get(), &dump, &size, "UTF-8");
    mapping.text.assign(reinterpret_cast<const char*>(dump), static_cast<std::size_t>(size));
    xmlFree(dump);
    return mapping;
  }

  struct MappingOffer::State {
    std::string file;
    std::string text;
    std::atomic<bool> named{true};
    std::thread writer;

    void unname() noexcept
    {
      if(named.exchange(false)) {
        ::unlink(file.c_str());
      }
    }
  };

  MappingOffer::MappingOffer(std::string mappingFile, std::string text) : _state(std::make_shared<State>())
  {
    _state->file = std::move(mappingFile);
    _state->text = std::move(text);
    const char* file = _state->file.c_str();
    // Owner-only whatever the umask; mkfifo() refuses an existing name, a link included.
    if(::mkfifo(file, S_IRUSR | S_IWUSR) != 0) {
      _state->named = false;
      fail(_state->file,
           errno == EEXIST ? std::string("exists already") : std::string("cannot be made: ") + std::strerror(errno));
    }
    if(::chmod(file, S_IRUSR | S_IWUSR) != 0) {
      const int error = errno;
      _state->unname();
      fail(_state->file, std::string("cannot be made owner-only: ") + std::strerror(error));
    }
    _state->writer = std::thread([state = _state] {
      // A reader that goes away early gives EPIPE, not the signal that would end the process.
      sigset_t pipeSignal;
      sigemptyset(&pipeSignal);
      sigaddset(&pipeSignal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
      int fd = -1;
      while((fd = ::open(state->file.c_str(), O_WRONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
      }
      // Opened when the reader has opened its end: the name is not needed any more.
      state->unname();
      if(fd < 0) {
        return;
      }
      for(std::size_t written = 0; written < state->text.size();) {
        const ssize_t n = ::write(fd, state->text.data() + written, state->text.size() - written);
        if(n < 0 && errno == EINTR) {
          continue;
        }
        if(n <= 0) {
          break;
        }
        written += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }

  MappingOffer::~MappingOffer()
  {
    if(_state->named) {
      // Nobody took it: a reader of our own releases the writer, which finds the pipe closed at its first write.
      const int fd = ::open(_state->file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      _state->unname();
      if(fd >= 0) {
        ::close(fd);
      }
    }
    if(_state->writer.joinable()) {
      _state->writer.join();
    }
  }

  void MappingOffer::removeName() noexcept
  {
    _state->unname();
  }

  DeploymentClaim::DeploymentClaim(DeploymentClaim&& other) noexcept
      : _lock(std::exchange(other._lock, -1)), _removedLeftover(other._removedLeftover)
  {
  }

  DeploymentClaim::~DeploymentClaim()
  {
    if(_lock >= 0) {
      ::close(_lock);
    }
  }

  DeploymentClaim claimDeploymentDirectory(const std::string& mappingFile, const std::string& templateFile)
  {
    // The kernel releases the lock when the process ends, also by SIGKILL.
    const int lock = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if(lock < 0) {
      throw llrf::runtime_error(std::string("the working directory cannot be opened: ") + std::strerror(errno));
    }
    DeploymentClaim claim(lock, false);
    if(::flock(lock, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      std::error_code ignored;
      const std::string directory = std::filesystem::current_path(ignored).string();
      throw llrf::runtime_error(
          directory + ": " +
          (error == EWOULDBLOCK ? std::string("another ") + program_invocation_short_name + " runs in this directory"
                                : std::string("cannot be locked: ") + std::strerror(error)));
    }

    struct stat status {};
    if(::lstat(mappingFile.c_str(), &status) != 0) {
      return claim;
    }
    // What a start that died leaves: its pipe, which never held anything on disk.
    if(S_ISFIFO(status.st_mode) && status.st_uid == ::geteuid()) {
      if(::unlink(mappingFile.c_str()) != 0 && errno != ENOENT) {
        fail(mappingFile, std::string("is left from an earlier start but cannot be removed: ") + std::strerror(errno));
      }
      claim._removedLeftover = true;
      return claim;
    }
    fail(mappingFile, "exists already; the server hands the adapter its mapping at every start from " + templateFile +
                          ", so move its settings there and remove it");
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
