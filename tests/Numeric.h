// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

// Helpers for tests of numeric results that are specified to the bit.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace testing {

  constexpr double quietNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double infinity = std::numeric_limits<double>::infinity();

  /** Bit-pattern equality, so that +0 and -0 differ; any NaN equals any NaN. */
  inline bool sameBits(double a, double b)
  {
    if(std::isnan(a) || std::isnan(b)) {
      return std::isnan(a) && std::isnan(b);
    }
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  }

  /** The float variant of sameBits(). */
  inline bool sameBits(float a, float b)
  {
    if(std::isnan(a) || std::isnan(b)) {
      return std::isnan(a) && std::isnan(b);
    }
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
  }

} // namespace testing
