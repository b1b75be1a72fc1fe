// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <cstddef>

namespace bench {

  /**
   * Heap allocations made through any form of the global operator new, counted since the program started.
   *
   * The benchmark binary replaces the global allocation functions; malloc() called directly is not seen.
   */
  struct AllocationCount {
    std::size_t allThreads; ///< by every thread of the process
    std::size_t thisThread; ///< by the calling thread only
  };

  /** The counts as of now. Cheap, allocates nothing. */
  AllocationCount allocationCount();

} // namespace bench
