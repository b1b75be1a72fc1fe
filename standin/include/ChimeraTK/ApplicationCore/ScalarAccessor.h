// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "../ScalarRegisterAccessor.h"
#include "Module.h"

#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

namespace ChimeraTK {

  /**
   * Application-side scalar accessor. Construction registers the variable with its owner and checks the name;
   * destruction withdraws it; a move hands the registration over. Writes are stamped with the owning module's current
   * version, so versioned writes are not offered.
   */
  template <typename T>
  class ScalarAccessor : public ScalarRegisterAccessor<T> {
   public:
    using ScalarRegisterAccessor<T>::operator=;
    ScalarAccessor(ScalarAccessor&& other) noexcept = default;
    ScalarAccessor& operator=(ScalarAccessor&& other) noexcept = default;
    ScalarAccessor(const ScalarAccessor&) = delete;
    ScalarAccessor& operator=(const ScalarAccessor&) = delete;

    /** Publishes the value; true when a receiver dropped an unread value. logic_error on a plain input. */
    bool write() { return this->_impl->writeFromApplication(); }
    bool write(VersionNumber) = delete;
    /** Sets the value, then write(). */
    void setAndWrite(T value)
    {
      *this = std::move(value);
      write();
    }
    void setAndWrite(T, VersionNumber) = delete;

   protected:
    ScalarAccessor() = default;
    ScalarAccessor(Module* owner, const std::string& name, std::string unit, const std::string& description,
                   detail::Role role)
        : ScalarRegisterAccessor<T>(
              std::make_shared<detail::AccessorImpl<T>>(owner, name, std::move(unit), description, 1, role))
    {
    }
  };

  /** Scalar output: the feeder of its variable. */
  template <typename T>
  class ScalarOutput : public ScalarAccessor<T> {
   public:
    /** Throws logic_error for an illegal name. */
    ScalarOutput(Module* owner, const std::string& name, std::string unit, const std::string& description,
                 const std::unordered_set<std::string>& /*tags*/ = {})
        : ScalarAccessor<T>(owner, name, std::move(unit), description, detail::Role::output)
    {
    }
    /** An unusable placeholder. */
    ScalarOutput() = default;
    using ScalarAccessor<T>::operator=;
  };

  /** Scalar push input: every value sent to the variable arrives in its queue. */
  template <typename T>
  class ScalarPushInput : public ScalarAccessor<T> {
   public:
    /** Throws logic_error for an illegal name. */
    ScalarPushInput(Module* owner, const std::string& name, std::string unit, const std::string& description,
                    const std::unordered_set<std::string>& /*tags*/ = {})
        : ScalarAccessor<T>(owner, name, std::move(unit), description, detail::Role::pushInput)
    {
    }
    /** An unusable placeholder. */
    ScalarPushInput() = default;
    using ScalarAccessor<T>::operator=;
  };

  /**
   * Scalar push input with a write-back channel: write() sends the value back to the feeder and to the variable's
   * other consumers.
   */
  template <typename T>
  class ScalarPushInputWB : public ScalarAccessor<T> {
   public:
    /** Throws logic_error for an illegal name. */
    ScalarPushInputWB(Module* owner, const std::string& name, std::string unit, const std::string& description,
                      const std::unordered_set<std::string>& /*tags*/ = {})
        : ScalarAccessor<T>(owner, name, std::move(unit), description, detail::Role::pushInputWB)
    {
    }
    /** An unusable placeholder. */
    ScalarPushInputWB() = default;
    using ScalarAccessor<T>::operator=;
  };

} // namespace ChimeraTK
