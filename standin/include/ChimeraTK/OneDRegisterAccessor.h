// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "detail/Variable.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace ChimeraTK {

  /**
   * Handle to a one-dimensional array: the control-system end of an array variable and the base of the
   * application's array accessors. Element access works on the local buffer and transfers nothing.
   */
  template <typename T>
  class OneDRegisterAccessor : public detail::AccessorHandle<T> {
   public:
    /** An unusable placeholder. */
    OneDRegisterAccessor() = default;
    /** A handle sharing the given implementation. */
    explicit OneDRegisterAccessor(std::shared_ptr<detail::AccessorImpl<T>> impl)
        : detail::AccessorHandle<T>(std::move(impl))
    {
    }

    /** Element access without bounds check. */
    T& operator[](unsigned int index) { return this->_impl->buffer[index]; }
    unsigned int getNElements() { return static_cast<unsigned int>(this->_impl->nElements); }
    /** The buffer; valid until the next read, which may exchange it. */
    T* data() { return this->_impl->buffer.data(); }
    auto begin() { return this->_impl->buffer.begin(); }
    auto end() { return this->_impl->buffer.end(); }

    /** Copies the values into the buffer; throws logic_error unless the length matches. */
    OneDRegisterAccessor& operator=(const std::vector<T>& values)
    {
      if(values.size() != this->_impl->nElements) {
        throw logic_error("Cannot assign " + std::to_string(values.size()) + " values to array '" + this->_impl->name +
                          "' of " + std::to_string(this->_impl->nElements) + " elements.");
      }
      std::copy(values.begin(), values.end(), this->_impl->buffer.begin());
      return *this;
    }

    operator const std::vector<T>&() { return this->_impl->buffer; }
  };

} // namespace ChimeraTK
