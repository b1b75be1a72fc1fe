// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later

// The program a user starts as a server: it blocks the stop signals and replaces itself with the server, which lies at
// TESSAVO_LAUNCHED_SERVER relative to this program's directory, with the same arguments. Loading the server's libraries
// takes tens of milliseconds before any of its code runs, and a signal in that time would end it the default way; the
// mask and a pending signal carry over into the server, which takes them as a clean stop. Linked statically, so that it
// has no loading time of its own.

#include "StopSignals.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

int main(int /*argc*/, char** argv)
{
  const sigset_t stop = tessavo::stopSignals();
  sigprocmask(SIG_BLOCK, &stop, nullptr);

  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if(length < 0) {
    std::fprintf(stderr, "%s: cannot find the server: /proc/self/exe: %s\n", argv[0], std::strerror(errno));
    return 127;
  }
  self[length] = '\0';
  char* const directoryEnd = std::strrchr(self, '/');
  char server[PATH_MAX];
  if(std::snprintf(server, sizeof server, "%.*s/%s", static_cast<int>(directoryEnd - self), self,
                   TESSAVO_LAUNCHED_SERVER) >= static_cast<int>(sizeof server)) {
    std::fprintf(stderr, "%s: cannot find the server: its path is too long\n", argv[0]);
    return 127;
  }
  execv(server, argv);
  std::fprintf(stderr, "%s: cannot run the server %s: %s\n", argv[0], server, std::strerror(errno));
  return 127;
}
