// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "ChimeraTK/Exception.h"

#include <utility>

namespace ChimeraTK {

  // Moving a string does not throw, so noexcept holds; any copy is made by the caller beforehand.
  logic_error::logic_error(std::string message) noexcept : _message(std::move(message)) {}

  const char* logic_error::what() const noexcept
  {
    // The pointer stays valid only as long as the exception object.
    return _message.c_str();
  }

  runtime_error::runtime_error(std::string message) noexcept : _message(std::move(message)) {}

  const char* runtime_error::what() const noexcept
  {
    return _message.c_str();
  }

} // namespace ChimeraTK
