// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "PortCheck.h"

#include "llrf/Exception.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace tessavo {

  // Probes the port by binding a wildcard TCP socket for IPv6 and then for IPv4, closing each
  // before going on. The first bind refused as taken or forbidden ends the loop with an exception.
  // A normal return describes that moment only: no socket is kept, so the port is not reserved for
  // the caller.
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
      // IPV6_V6ONLY confines the first round to IPv6, leaving IPv4 to the second.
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
      // Saved at once, since close() may overwrite errno; it has meaning only if the bind failed.
      const int error = errno;
      ::close(fd);
      // Other bind errors do not show that the port is taken, so they pass.
      if(!bound && (error == EADDRINUSE || error == EACCES)) {
        throw llrf::runtime_error("port " + std::to_string(port) + ": " + std::strerror(error) +
                                  (error == EADDRINUSE ? " (is another server running on it?)" : ""));
      }
    }
  }

} // namespace tessavo
