// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <exception>
#include <string>

namespace ChimeraTK {

  /** Misuse of the framework: wrong names, illegal networks, calls made too early or too late. */
  class logic_error : public std::exception {
   public:
    explicit logic_error(std::string message) noexcept;
    [[nodiscard]] const char* what() const noexcept override;

   private:
    std::string _message;
  };

  /** A failure at run time. */
  class runtime_error : public std::exception {
   public:
    explicit runtime_error(std::string message) noexcept;
    [[nodiscard]] const char* what() const noexcept override;

   private:
    std::string _message;
  };

} // namespace ChimeraTK
