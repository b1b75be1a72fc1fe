// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <exception>
#include <string>

namespace tessavo {

  /**
   * Writes "<program>: <message>" and an end of line to standard error in one piece, the program named as it was
   * started: the server's modules, the framework and the adapters write from threads of their own, and a message
   * written in parts can be cut by another thread's.
   */
  void report(const std::string& message);

  /** Reports why the server does not start and ends the process at once: to be called before anything of it runs. */
  [[noreturn]] void refuseToStart(const std::string& why);

  /**
   * Returns what `check` returns; where it throws, refuses to start with its message. For the checks of a deployment
   * that run before the application exists, so that a deployment the server cannot run leaves nothing behind.
   */
  template <typename Check>
  auto checkDeployment(Check&& check) -> decltype(check())
  {
    try {
      return check();
    } catch(const std::exception& e) {
      refuseToStart(e.what());
    }
  }

} // namespace tessavo
