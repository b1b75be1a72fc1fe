// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "TransferElementID.h"
#include "detail/Variable.h"

#include <vector>

namespace ChimeraTK {

  class Module;

  /** Waits for the next update of any of a set of push-type inputs. Obtained from Module::readAnyGroup(). */
  class ReadAnyGroup {
   public:
    /** An empty group; readAny() on it throws logic_error. */
    ReadAnyGroup() = default;
    ReadAnyGroup(ReadAnyGroup&& other) noexcept = default;
    ReadAnyGroup& operator=(ReadAnyGroup&& other) noexcept = default;
    ReadAnyGroup(const ReadAnyGroup&) = delete;
    ReadAnyGroup& operator=(const ReadAnyGroup&) = delete;

    /**
     * Blocks until any element has a new value, takes over exactly one (the oldest pending one) including its
     * post-read processing, and returns the element's ID. Throws boost::thread_interrupted at shutdown.
     */
    TransferElementID readAny();

   private:
    friend class Module;
    explicit ReadAnyGroup(std::vector<detail::AccessorImplBase*> elements) : _elements(std::move(elements)) {}

    std::vector<detail::AccessorImplBase*> _elements;
  };

} // namespace ChimeraTK
