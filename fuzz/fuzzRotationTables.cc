// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
// libFuzzer target: every path of the rotation tables that this CPU runs, and computeRotationTables() itself, give the
// scalar loop's bits for any arguments, NaN and infinities included, and write nothing beside the tables.
#include "RotationTablesPaths.h"

#include "llrf/RotationTables.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

  constexpr std::size_t maxLength = 255;
  constexpr std::size_t guards = 4;
  using Buffer = std::array<float, maxLength + 2 * guards>;

  void require(bool condition, const char* path)
  {
    if(!condition) {
      std::fprintf(stderr, "the %s path differs from the scalar loop\n", path);
      std::abort();
    }
  }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  // phaseStep, sineFactor, scale and angle (zero-padded), then the length of the tables and how far into the buffers
  // they start.
  double p[4] = {};
  std::memcpy(p, data, std::min(size, sizeof p));
  const std::size_t length = size > sizeof p ? data[sizeof p] : 16;
  const std::size_t offset = size > sizeof p + 1 ? data[sizeof p + 1] % (2 * guards) : 0;

  const auto arguments = [&](Buffer& cosine, Buffer& sine) {
    cosine.fill(-1.f);
    sine.fill(-1.f);
    return llrf::detail::RotationTableArguments{
        p[0], p[1] * p[2], p[2], p[3], cosine.data() + offset, sine.data() + offset, length};
  };
  Buffer expectedCosine;
  Buffer expectedSine;
  const auto expected = arguments(expectedCosine, expectedSine);
  llrf::detail::rotationTablesScalar(expected, 0, length);

  const auto same = [&](const Buffer& cosine, const Buffer& sine) {
    return std::memcmp(cosine.data(), expectedCosine.data(), sizeof cosine) == 0 &&
           std::memcmp(sine.data(), expectedSine.data(), sizeof sine) == 0;
  };
  Buffer cosine;
  Buffer sine;
  for(const auto& path : llrf::detail::rotationTablesPaths()) {
    if(path.runsHere()) {
      path.compute(arguments(cosine, sine));
      require(same(cosine, sine), path.name);
    }
  }
  const auto a = arguments(cosine, sine);
  llrf::computeRotationTables(p[0], p[1], p[2], p[3], {a.cosine, length}, {a.sine, length});
  require(same(cosine, sine), "computeRotationTables");
  return 0;
}
