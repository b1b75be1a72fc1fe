// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
// Prints the results of all five operations for a fixed set of arguments, one line per case, as hexadecimal floating
// point. Built once against the library and once against a differently compiled copy of its source, whose outputs
// must agree to the bit. This driver is compiled alike in both, so both see the same arguments.
#include "llrf/Exception.h"
#include "llrf/MultiFlattopLimits.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <tuple>

namespace {

  class Arguments {
   public:
    double magnitude()
    {
      const double mantissa = 1 + static_cast<double>(_generator() >> 12) * 0x1p-52;
      return std::ldexp(mantissa, static_cast<int>(_generator() % 41) - 20);
    }
    double phase()
    {
      return static_cast<double>(static_cast<std::int64_t>(_generator() % 2000001) - 1000000) * 0x1p-10;
    }
    double signedMagnitude() { return _generator() % 2 ? magnitude() : -magnitude(); }

    /** With probability 1/8, replaces `value` by a value that takes a special path. */
    double special(double value)
    {
      static constexpr double values[] = {0.0,
                                          -0.0,
                                          std::numeric_limits<double>::infinity(),
                                          -std::numeric_limits<double>::infinity(),
                                          std::numeric_limits<double>::quiet_NaN(),
                                          90,
                                          -90,
                                          180};
      const auto pick = _generator() % 64;
      return pick < std::size(values) ? values[pick] : value;
    }

   private:
    std::mt19937_64 _generator{20261221};
  };

  // The sign and payload of a NaN are not part of a result (IEEE 754 leaves them open, and they follow the operand
  // order that the compiler picks), so every NaN prints alike.
  void print(double value)
  {
    if(std::isnan(value)) {
      std::printf(" nan");
    } else {
      std::printf(" %a", value);
    }
  }

  void print(const std::tuple<double, double>& range)
  {
    print(std::get<0>(range));
    print(std::get<1>(range));
  }

} // namespace

int main()
{
  Arguments arguments;
  for(int i = 0; i < 20000; ++i) {
    const llrf::MultiFlattopLimits limits{i % 1000 == 0 ? -arguments.magnitude() : arguments.magnitude()};
    const llrf::Setpoint a{arguments.special(arguments.magnitude()), arguments.special(arguments.phase())};
    const llrf::Setpoint b{arguments.special(arguments.magnitude()), arguments.special(arguments.phase())};
    // Half of the transition times are of the order of the setpoints' distance, where the ranges have solutions.
    const double distance = std::hypot(a.amplitude, b.amplitude) / limits.radius;
    const double transitionTime = arguments.special(i % 2 ? arguments.signedMagnitude() : distance);
    std::printf("%d: radius %a, (%a, %a), (%a, %a), T %a ->", i, limits.radius, a.amplitude, a.phase, b.amplitude,
                b.phase, transitionTime);
    try {
      print(limits.computeTransitionTime(a, b));
      print(limits.computeSetpoint1AmplitudeRange(a, b, transitionTime));
      print(limits.computeSetpoint2AmplitudeRange(a, b, transitionTime));
      print(limits.computeSetpoint1PhaseRange(a, b, transitionTime));
      print(limits.computeSetpoint2PhaseRange(a, b, transitionTime));
    } catch(const llrf::logic_error& e) {
      std::printf(" %s", e.what());
    }
    std::printf("\n");
  }
}
