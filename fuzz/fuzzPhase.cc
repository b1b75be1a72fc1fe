// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
// libFuzzer target: canonicalPhaseDefinition() on any double.
#include "llrf/Phase.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

  /** Whether a + b is exact, by the error-free transformation of Knuth's TwoSum. */
  bool sumIsExact(double a, double b)
  {
    const double sum = a + b;
    const double bPart = sum - a;
    return (a - (sum - bPart)) + (b - bPart) == 0;
  }

  /**
   * Whether x − r is an exact multiple of 360, for |r| ≤ 180. fmod() is exact, and the exact remainder can only
   * differ from r by −360, 0 or 360; the sums below are compared only where they are exact.
   */
  bool congruent(double x, double r)
  {
    const double remainder = std::fmod(x, 360.0);
    return remainder == r || (sumIsExact(r, 360.0) && remainder == r + 360.0) ||
           (sumIsExact(r, -360.0) && remainder == r - 360.0);
  }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  // The input's first eight bytes, zero-padded.
  double phase = 0;
  std::memcpy(&phase, data, std::min(size, sizeof phase));
  const double result = llrf::canonicalPhaseDefinition(phase);
  if(!std::isfinite(phase)) {
    if(!std::isnan(result)) {
      std::abort();
    }
  } else if(!(result > -180.0 && result <= 180.0) || !congruent(phase, result)) {
    std::abort();
  }
  return 0;
}
