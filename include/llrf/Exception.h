// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <exception>
#include <string>

namespace llrf {

  /**
   * Thrown when an operation of the library finds its parameters out of range.
   *
   * Derives from std::exception only: it is neither a std::logic_error nor a ChimeraTK::logic_error, so handlers for
   * those types do not catch it. what() returns the message exactly as it was given.
   */
  class logic_error : public std::exception {
   public:
    /** Takes the message as it is; it is moved in, not formatted or checked. */
    explicit logic_error(std::string message);

    /** The message, exactly as given; valid for as long as the exception lives. */
    [[nodiscard]] const char* what() const noexcept override;

   private:
    std::string _message;
  };

  /**
   * Run-time failure type for applications built on the library. The library itself never throws it.
   *
   * Same form as llrf::logic_error, and unrelated to it and to the standard and ChimeraTK exception types.
   */
  class runtime_error : public std::exception {
   public:
    /** Takes the message as it is; it is moved in, not formatted or checked. */
    explicit runtime_error(std::string message);

    /** The message, exactly as given; valid for as long as the exception lives. */
    [[nodiscard]] const char* what() const noexcept override;

   private:
    std::string _message;
  };

} // namespace llrf
