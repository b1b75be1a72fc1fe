// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "llrf/Exception.h"

#include <utility>

namespace llrf {

  // what() is the key function of both classes: their vtables and type information are emitted here, in the shared
  // library, so that a handler in an application matches an exception thrown inside the library.

  logic_error::logic_error(std::string message) : _message(std::move(message)) {}

  const char* logic_error::what() const noexcept
  {
    return _message.c_str();
  }

  runtime_error::runtime_error(std::string message) : _message(std::move(message)) {}

  const char* runtime_error::what() const noexcept
  {
    return _message.c_str();
  }

} // namespace llrf
