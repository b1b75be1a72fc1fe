// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
// libFuzzer target: the five MultiFlattopLimits operations on any doubles, NaN and infinities included. Properties
// that must hold for every input: a throw exactly when radius <= 0, the exchange rule bit for bit, a transition time
// and amplitude bounds that are never negative, phase bounds in [-180, 180], and only quiet NaNs.
#include "llrf/Exception.h"
#include "llrf/MultiFlattopLimits.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <tuple>

namespace {

  using Range = std::tuple<double, double>;

  void require(bool condition, const char* property)
  {
    if(!condition) {
      std::fprintf(stderr, "violated: %s\n", property);
      std::abort();
    }
  }

  bool sameBits(double a, double b)
  {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  }

  bool sameBits(const Range& a, const Range& b)
  {
    return sameBits(std::get<0>(a), std::get<0>(b)) && sameBits(std::get<1>(a), std::get<1>(b));
  }

  bool quietIfNaN(double value)
  {
    constexpr std::uint64_t quietBit = std::uint64_t{1} << 51;
    return !std::isnan(value) || (std::bit_cast<std::uint64_t>(value) & quietBit) != 0;
  }

  void checkAmplitudes(const Range& range)
  {
    const auto [lower, upper] = range;
    require(quietIfNaN(lower) && quietIfNaN(upper), "amplitude NaNs are quiet");
    require(std::isnan(lower) == std::isnan(upper), "both amplitude bounds or none are NaN");
    require(std::isnan(lower) || (!std::signbit(lower) && lower <= upper), "0 <= lower amplitude <= upper");
  }

  void checkPhases(const Range& range)
  {
    for(const double bound : {std::get<0>(range), std::get<1>(range)}) {
      require(quietIfNaN(bound), "phase NaNs are quiet");
      require(std::isnan(bound) || (bound >= -180.0 && bound <= 180.0), "phase bounds in [-180, 180]");
    }
  }

  template <typename Operation>
  void requireRadiusError(Operation operation)
  {
    try {
      operation();
    } catch(const llrf::logic_error& e) {
      require(std::string_view(e.what()) == "MultiFlattop parameters out of range: 'radius' must be larger than 0",
              "the radius error's message");
      return;
    }
    require(false, "radius <= 0 throws");
  }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  // radius, amplitude and phase of both setpoints, transition time: the input's first 48 bytes, zero-padded.
  double values[6] = {};
  std::memcpy(values, data, std::min(size, sizeof values));
  const llrf::MultiFlattopLimits limits{values[0]};
  const llrf::Setpoint a{values[1], values[2]}, b{values[3], values[4]};
  const double t = values[5];

  if(limits.radius <= 0) {
    requireRadiusError([&] { std::ignore = limits.computeTransitionTime(a, b); });
    requireRadiusError([&] { std::ignore = limits.computeSetpoint1AmplitudeRange(a, b, t); });
    requireRadiusError([&] { std::ignore = limits.computeSetpoint2AmplitudeRange(a, b, t); });
    requireRadiusError([&] { std::ignore = limits.computeSetpoint1PhaseRange(a, b, t); });
    requireRadiusError([&] { std::ignore = limits.computeSetpoint2PhaseRange(a, b, t); });
    return 0;
  }

  // From here on any exception escapes, terminates and so counts as a crash.
  const double time = limits.computeTransitionTime(a, b);
  require(quietIfNaN(time) && (std::isnan(time) || !std::signbit(time)), "transition time is NaN or >= 0");
  // Symmetric in value; which NaN an operation gives for two NaN operands depends on their order.
  const double timeBack = limits.computeTransitionTime(b, a);
  require(sameBits(time, timeBack) || (std::isnan(time) && std::isnan(timeBack)), "transition time is symmetric");

  const Range amplitudes = limits.computeSetpoint1AmplitudeRange(a, b, t);
  checkAmplitudes(amplitudes);
  require(sameBits(limits.computeSetpoint2AmplitudeRange(b, a, t), amplitudes), "amplitude exchange rule");

  const Range phases = limits.computeSetpoint1PhaseRange(a, b, t);
  checkPhases(phases);
  require(sameBits(limits.computeSetpoint2PhaseRange(b, a, t), phases), "phase exchange rule");
  return 0;
}
