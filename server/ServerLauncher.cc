// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later

// The program a user starts as a server: it blocks the stop signals and replaces itself with the server, which lies at
// TESSAVO_LAUNCHED_SERVER relative to this program's directory, with the same arguments. Loading the server's libraries
// takes tens of milliseconds before any of its code runs, and a signal in that time would end it the default way; the
// mask and a pending signal carry over into the server, which takes them as a clean stop. Linked statically, so that it
// has no loading time of its own.
//
// With TESSAVO_LAUNCHER_CONSOLE, under a console such as procServ's (a session leader whose standard input is a
// terminal) the server runs in a process group of its own, below this program, which stays in the console's group,
// passes the stop signals on and ends as the server ends: procServ 2.7 ends its child's process group with SIGKILL
// 2 ms after a SIGTERM when it ends itself, and a session leader cannot leave its group. The fork comes before the
// server's libraries are loaded, whose threads a fork would not carry over.

#include "StopSignals.h"

#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#ifdef TESSAVO_LAUNCHER_CONSOLE
namespace {

  /** Ends this process as the server ended: with its exit status, or by its signal. */
  [[noreturn]] void endAs(int status)
  {
    if(WIFSIGNALED(status)) {
      const int signal = WTERMSIG(status);
      std::signal(signal, SIG_DFL);
      sigset_t only;
      sigemptyset(&only);
      sigaddset(&only, signal);
      sigprocmask(SIG_UNBLOCK, &only, nullptr);
      kill(getpid(), signal);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }

  /** Passes each of `forwarded` (blocked) on to the server until it ends. */
  [[noreturn]] void relayTo(pid_t server, sigset_t forwarded)
  {
    sigaddset(&forwarded, SIGCHLD);
    sigprocmask(SIG_BLOCK, &forwarded, nullptr);
    while(true) {
      int status = 0;
      const pid_t ended = waitpid(server, &status, WNOHANG);
      if(ended == server) {
        endAs(status);
      }
      if(ended < 0 && errno != EINTR) {
        _exit(1);
      }
      int signal = 0;
      if(sigwait(&forwarded, &signal) == 0 && signal != SIGCHLD) {
        kill(server, signal);
      }
    }
  }

  /** Returns in a child that leads a process group of its own and the terminal's foreground; see above. */
  void continueBelowConsole(const char* name, const sigset_t& forwarded)
  {
    // Ignored, SIGCHLD would not be raised, and the relay would never learn the server's end.
    std::signal(SIGCHLD, SIG_DFL);
    const pid_t relay = getpid();
    const pid_t child = fork();
    if(child < 0) {
      std::fprintf(stderr, "%s: cannot leave the console's process group, whose end kills it: %s\n", name,
                   std::strerror(errno));
      return;
    }
    if(child > 0) {
      setpgid(child, child);
      relayTo(child, forwarded);
    }
    setpgid(0, 0);
    // A process not yet in the terminal's foreground group gets SIGTTOU for taking it.
    sigset_t output;
    sigemptyset(&output);
    sigaddset(&output, SIGTTOU);
    sigset_t before;
    sigprocmask(SIG_BLOCK, &output, &before);
    tcsetpgrp(STDIN_FILENO, getpgrp());
    sigprocmask(SIG_SETMASK, &before, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if(getppid() != relay) {
      kill(getpid(), SIGTERM); // the relay ended before the request: the stop it would have passed on
    }
  }

} // namespace
#endif

int main(int /*argc*/, char** argv)
{
  sigset_t stop = tessavo::stopSignals();
#ifdef TESSAVO_LAUNCHER_CONSOLE
  // The end of the console: a stop too, which the server takes from here on.
  sigaddset(&stop, SIGHUP);
#endif
  sigprocmask(SIG_BLOCK, &stop, nullptr);
#ifdef TESSAVO_LAUNCHER_CONSOLE
  if(getsid(0) == getpid() && isatty(STDIN_FILENO) != 0) {
    continueBelowConsole(argv[0], stop);
  }
#endif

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
