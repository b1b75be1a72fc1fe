// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <csignal>
#include <initializer_list>

namespace tessavo {

  /**
   * The signals that stop every server cleanly, at any moment of its run: SIGINT, SIGTERM and SIGQUIT. The server's
   * launcher blocks them before the server's libraries are loaded, and each server takes them in a thread of its own.
   */
  inline sigset_t stopSignals()
  {
    sigset_t signals;
    sigemptyset(&signals);
    for(const int signal : {SIGINT, SIGTERM, SIGQUIT}) {
      sigaddset(&signals, signal);
    }
    return signals;
  }

} // namespace tessavo
