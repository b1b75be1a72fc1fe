// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "Reporting.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>

namespace tessavo {

  void report(const std::string& message)
  {
    std::cerr << std::string(program_invocation_short_name) + ": " + message + '\n' << std::flush;
  }

  void refuseToStart(const std::string& why)
  {
    report(why);
    // Runs no destructors or exit handlers, so static objects are left as they are; report() has
    // already flushed the message.
    std::_Exit(EXIT_FAILURE);
  }

} // namespace tessavo
