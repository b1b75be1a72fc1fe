// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "detail/Variable.h"

#include <concepts>
#include <string>
#include <utility>

namespace ChimeraTK {

  /**
   * Handle to a scalar value: the control-system end of a variable, a FanIn aggregator's view of an input, and the
   * base of the application's scalar accessors. Value access works on the local buffer and transfers nothing.
   */
  template <typename T>
  class ScalarRegisterAccessor : public detail::AccessorHandle<T> {
   public:
    /** An unusable placeholder. */
    ScalarRegisterAccessor() = default;
    /** A handle sharing the given implementation. */
    explicit ScalarRegisterAccessor(std::shared_ptr<detail::AccessorImpl<T>> impl)
        : detail::AccessorHandle<T>(std::move(impl))
    {
    }

    operator T&() { return this->_impl->buffer[0]; }
    // Text is converted only from a non-const accessor, as in the framework.
    operator const T&() const requires(!std::same_as<T, std::string>) { return this->_impl->buffer[0]; }

    /** Sets the buffered value. */
    ScalarRegisterAccessor& operator=(T value)
    {
      this->_impl->buffer[0] = std::move(value);
      return *this;
    }

    /** Sets the value, then write(versionNumber). */
    void setAndWrite(T value, VersionNumber versionNumber = {})
    {
      *this = std::move(value);
      this->write(versionNumber);
    }
  };

} // namespace ChimeraTK
