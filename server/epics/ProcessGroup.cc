// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "ProcessGroup.h"

#include "Reporting.h"

#include "llrf/Exception.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tessavo {

  namespace {

    /** Ends this process as the child ended. */
    [[noreturn]] void endAs(int status)
    {
      if(WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        std::signal(signal, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        ::kill(::getpid(), signal);
      }
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }

    /** The parent: forwards the signals until the child ends, then ends as it did. */
    [[noreturn]] void forwardTo(pid_t child, sigset_t signals)
    {
      sigaddset(&signals, SIGCHLD);
      pthread_sigmask(SIG_BLOCK, &signals, nullptr);
      while(true) {
        int status = 0;
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if(ended == child) {
          endAs(status);
        }
        if(ended < 0 && errno != EINTR) {
          _exit(1);
        }
        int signal = 0;
        if(sigwait(&signals, &signal) == 0 && signal != SIGCHLD) {
          ::kill(child, signal);
        }
      }
    }

  } // namespace

  void continueInProcessGroupOfItsOwn(const sigset_t& forwarded)
  {
    // Ignored, SIGCHLD would not be raised, and the parent would never learn the child's end.
    std::signal(SIGCHLD, SIG_DFL);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if(child < 0) {
      throw llrf::runtime_error(std::string("cannot start the server's process: ") + std::strerror(errno));
    }
    if(child > 0) {
      ::setpgid(child, child);
      forwardTo(child, forwarded);
    }

    ::setpgid(0, 0);
    if(::isatty(STDIN_FILENO) != 0) {
      // A process that is not yet in the terminal's foreground group gets SIGTTOU for taking it.
      sigset_t output;
      sigemptyset(&output);
      sigaddset(&output, SIGTTOU);
      sigset_t before;
      pthread_sigmask(SIG_BLOCK, &output, &before);
      ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if(::getppid() != parent) {
      // The parent ended before the request: the stop it would have sent.
      ::kill(::getpid(), SIGTERM);
    }
  }

} // namespace tessavo
