// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <csignal>

namespace tessavo {

  /**
   * Runs the rest of the process in a child of its own process group, for a console such as procServ's: procServ 2.7
   * ends its child's process group with SIGKILL 2 ms after a SIGTERM when it ends itself (on its own SIGTERM), and a
   * session leader, which its child is, cannot leave its group.
   *
   * Forks; returns in the child, which leads a new process group (the terminal's foreground group, where standard
   * input is a terminal, so that it reads the console) and receives a SIGTERM when its parent ends. The parent stays
   * in the console's group: it sends each signal of `forwarded` that it receives to the child, and ends as the child
   * ends, with its exit status or its signal. `forwarded` must be blocked.
   */
  void continueInProcessGroupOfItsOwn(const sigset_t& forwarded);

} // namespace tessavo
