// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "../OneDRegisterAccessor.h"
#include "Module.h"

#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

namespace ChimeraTK {

  /** Application-side array accessor; registration, moves and writes as for ScalarAccessor. */
  template <typename T>
  class ArrayAccessor : public OneDRegisterAccessor<T> {
   public:
    using OneDRegisterAccessor<T>::operator=;
    ArrayAccessor(ArrayAccessor&& other) noexcept = default;
    ArrayAccessor& operator=(ArrayAccessor&& other) noexcept = default;
    ArrayAccessor(const ArrayAccessor&) = delete;
    ArrayAccessor& operator=(const ArrayAccessor&) = delete;

    /** Publishes the whole buffer; true when a receiver dropped an unread value. */
    bool write() { return this->_impl->writeFromApplication(); }
    bool write(VersionNumber) = delete;

   protected:
    ArrayAccessor() = default;
    ArrayAccessor(Module* owner, const std::string& name, std::string unit, std::size_t nElements,
                  const std::string& description, detail::Role role)
        : OneDRegisterAccessor<T>(
              std::make_shared<detail::AccessorImpl<T>>(owner, name, std::move(unit), description, nElements, role))
    {
    }
  };

  /** Array output of a fixed number of elements; 0 elements cannot be connected (logic_error at initialisation). */
  template <typename T>
  class ArrayOutput : public ArrayAccessor<T> {
   public:
    /** Throws logic_error for an illegal name. */
    ArrayOutput(Module* owner, const std::string& name, std::string unit, std::size_t nElements,
                const std::string& description, const std::unordered_set<std::string>& /*tags*/ = {})
        : ArrayAccessor<T>(owner, name, std::move(unit), nElements, description, detail::Role::output)
    {
    }
    /** An unusable placeholder. */
    ArrayOutput() = default;
    using ArrayAccessor<T>::operator=;
  };

} // namespace ChimeraTK
