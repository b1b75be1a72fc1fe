// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "AllocationCounter.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

// Replaces every global allocation function, so that each heap allocation of C++ code in this process is counted.

namespace {

  // Counts heap allocations by standing in for the global operator new and delete, with the C
  // allocator doing the work. Each form of new goes through one of two helpers that raise a
  // process-wide and a per-thread counter before they ask for memory. The throwing forms turn a
  // null result into std::bad_alloc, the nothrow forms hand it on. Each form of delete ends in
  // std::free, which fits memory from both helpers. A caller measures a piece of code by the
  // difference between two allocationCount() results.
  std::atomic<std::size_t> allocations{0};
  // Needs no atomic, since each thread touches only its own; the constant start value means that
  // no constructor runs here inside operator new.
  thread_local std::size_t threadAllocations = 0;

  void count()
  {
    // Relaxed is enough: no increment is lost when threads allocate at once, and the counter
    // orders no other memory.
    allocations.fetch_add(1, std::memory_order_relaxed);
    ++threadAllocations;
  }

  void* allocate(std::size_t size)
  {
    count();
    // malloc(0) may return null, which orThrow() would take for a failure, so size 0 asks for one
    // byte.
    return std::malloc(size == 0 ? 1 : size);
  }

  void* allocateAligned(std::size_t size, std::align_val_t alignment)
  {
    count();
    void* memory = nullptr;
    // posix_memalign() demands a power of two that is a multiple of sizeof(void*): with 8-byte
    // pointers, 4 becomes 8 and 64 stays 64.
    const auto align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
    return posix_memalign(&memory, align, size == 0 ? 1 : size) == 0 ? memory : nullptr;
  }

  template <typename Result>
  Result* orThrow(Result* memory)
  {
    if(memory == nullptr) {
      throw std::bad_alloc();
    }
    return memory;
  }

} // namespace

namespace bench {

  AllocationCount allocationCount()
  {
    return {allocations.load(std::memory_order_relaxed), threadAllocations};
  }

} // namespace bench

void* operator new(std::size_t size)
{
  return orThrow(allocate(size));
}

void* operator new[](std::size_t size)
{
  return orThrow(allocate(size));
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
  return allocate(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
  return allocate(size);
}

void* operator new(std::size_t size, std::align_val_t alignment)
{
  return orThrow(allocateAligned(size, alignment));
}

void* operator new[](std::size_t size, std::align_val_t alignment)
{
  return orThrow(allocateAligned(size, alignment));
}

void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
  return allocateAligned(size, alignment);
}

void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
  return allocateAligned(size, alignment);
}

void operator delete(void* memory) noexcept
{
  std::free(memory);
}

void operator delete[](void* memory) noexcept
{
  std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept
{
  std::free(memory);
}

void operator delete[](void* memory, std::size_t) noexcept
{
  std::free(memory);
}

void operator delete(void* memory, const std::nothrow_t&) noexcept
{
  std::free(memory);
}

void operator delete[](void* memory, const std::nothrow_t&) noexcept
{
  std::free(memory);
}

void operator delete(void* memory, std::align_val_t) noexcept
{
  std::free(memory);
}

void operator delete[](void* memory, std::align_val_t) noexcept
{
  std::free(memory);
}

void operator delete(void* memory, std::size_t, std::align_val_t) noexcept
{
  std::free(memory);
}

void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept
{
  std::free(memory);
}

void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept
{
  std::free(memory);
}

void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept
{
  std::free(memory);
}
