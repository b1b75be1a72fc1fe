// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#define BOOST_TEST_MODULE testMultiFlattopLimits
#include "llrf/Exception.h"
#include "llrf/MultiFlattopLimits.h"

#include "Numeric.h"

#include <boost/test/unit_test.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

using llrf::MultiFlattopLimits;
using llrf::Setpoint;
using testing::infinity;
using testing::quietNaN;
using testing::sameBits;

namespace llrf {
  // For the messages of failed checks; found by argument-dependent lookup.
  std::ostream& operator<<(std::ostream& stream, const Setpoint& setpoint)
  {
    return stream << "(" << setpoint.amplitude << ", " << setpoint.phase << ")";
  }
} // namespace llrf

namespace {

  using Range = std::tuple<double, double>;

  constexpr double pi = 3.141592653589793;
  constexpr double exact = 0; // tolerance of a case that must match to the bit
  constexpr double nearly = 1e-12;

  /** Matches bit for bit when `tolerance` is 0, else within `tolerance` relative to max(1, |expected|). */
  bool matches(double result, double expected, double tolerance)
  {
    if(tolerance == exact) {
      return sameBits(result, expected);
    }
    return std::abs(result - expected) <= tolerance * std::max(1.0, std::abs(expected));
  }

  std::string describe(const Range& range)
  {
    std::ostringstream stream;
    stream << std::hexfloat << "(" << std::get<0>(range) << ", " << std::get<1>(range) << ")";
    return stream.str();
  }

  /** One known answer of a range operation: the first setpoint's range for the given second setpoint. */
  struct RangeCase {
    Setpoint setpoint1;
    Setpoint setpoint2;
    double transitionTime;
    Range expected;
    double tolerance;
  };

  using RangeOperation = Range (MultiFlattopLimits::*)(const Setpoint&, const Setpoint&, double) const;

  void checkRangeCases(RangeOperation operation, const std::vector<RangeCase>& cases, double radius = 1)
  {
    const MultiFlattopLimits limits{radius};
    for(const auto& c : cases) {
      const Range result = (limits.*operation)(c.setpoint1, c.setpoint2, c.transitionTime);
      BOOST_TEST((matches(std::get<0>(result), std::get<0>(c.expected), c.tolerance) &&
                  matches(std::get<1>(result), std::get<1>(c.expected), c.tolerance)),
                 "radius " << radius << ", " << c.setpoint1 << ", " << c.setpoint2 << ", T " << c.transitionTime
                           << " gives " << describe(result) << ", expected " << describe(c.expected));
    }
  }

  const Range nanRange{quietNaN, quietNaN};
  const Range wholeCircle{-180.0, 180.0};

  // arccos(7/8) in degrees: the half-width of the arc for two unit setpoints and a reach of 0.5.
  const double theta = std::acos(7.0 / 8.0) * 180 / pi;

} // namespace

BOOST_AUTO_TEST_SUITE(knownAnswers)

BOOST_AUTO_TEST_CASE(transitionTime)
{
  const struct {
    double radius;
    Setpoint setpoint1;
    Setpoint setpoint2;
    double expected;
    double tolerance;
  } cases[] = {
      {2, {1, 0}, {1, 90}, std::sqrt(2.0) / 2, nearly}, // the distance √2 divided by the radius
      {2, {1, 90}, {1, 0}, std::sqrt(2.0) / 2, nearly}, {1, {1.3, 47}, {1.3, 47}, 0.0, exact},
      {1, {1, 0}, {1, 360}, -std::sin(2 * pi), exact}, // about 2.4e-16: phases are not canonicalised
      {quietNaN, {1, 0}, {1, 90}, quietNaN, exact},
  };
  for(const auto& c : cases) {
    const double result = MultiFlattopLimits{c.radius}.computeTransitionTime(c.setpoint1, c.setpoint2);
    BOOST_TEST(matches(result, c.expected, c.tolerance), std::hexfloat << "radius " << c.radius << ", " << c.setpoint1
                                                                       << ", " << c.setpoint2 << " gives " << result);
  }
}

BOOST_AUTO_TEST_CASE(amplitudeRange)
{
  checkRangeCases(
      &MultiFlattopLimits::computeSetpoint1AmplitudeRange,
      {
          {{7, 0}, {1, 0}, 0.5, {0.5, 1.5}, exact},
          {{7, 180}, {1, 0}, 0.5, {0.5, 1.5}, exact}, // the line through the origin, not the ray, counts
          {{7, 90}, {1, 0}, 0.5, nanRange, exact},    // the line misses the disc
          {{7, 0}, {1, 0}, 2, {1, 3}, exact},         // the lower bound lies on the far side of the origin
          {{7, 0}, {1, 0}, 0, {1, 1}, exact},         // the discriminant is exactly 0
          {{7, 10}, {1, 0}, 0, nanRange, exact},
          {{7, 90}, {1, 90}, 0.5, {std::nextafter(0.5, 0.0), std::nextafter(1.5, 2.0)}, exact}, // tan(π/2) is finite
          {{7, -90}, {1, 90}, 0.5, {std::nextafter(0.5, 0.0), std::nextafter(1.5, 2.0)}, exact},
          {{7, 33}, {0, 0}, 0.5, {0.5, 0.5}, nearly},
          {{7, -123}, {0, 71}, 0.5, {0.5, 0.5}, nearly},
          {{7, 0}, {1, 0}, quietNaN, nanRange, exact},
          {{7, quietNaN}, {1, 0}, 0.5, nanRange, exact},
      });
  checkRangeCases(&MultiFlattopLimits::computeSetpoint1AmplitudeRange, {{{7, 0}, {1, 0}, 0.5, nanRange, exact}},
                  quietNaN);
}

BOOST_AUTO_TEST_CASE(phaseRange)
{
  checkRangeCases(
      &MultiFlattopLimits::computeSetpoint1PhaseRange,
      {
          {{1, 5}, {1, 0}, 0.5, {-theta, theta}, nearly},
          {{1, 5}, {1, 170}, 0.5, {170 - theta, 170 + theta - 360}, nearly}, // the arc crosses ±180
          {{1, 5}, {1, 0}, 3, wholeCircle, exact},
          {{1, 5}, {3, 0}, 0.5, nanRange, exact}, // the circle lies outside the disc ...
          {{3, 5}, {1, 0}, 0.5, nanRange, exact}, // ... or around it
          {{0.4, 5}, {0, 0}, 0.5, wholeCircle, exact},
          {{1, 5}, {0, 0}, 0.5, nanRange, exact},
          {{0.5, 5}, {0, 0}, 0.5, nanRange, exact},   // a zero area and 0 / 0
          {{1, 5}, {1.5, 30}, 0.5, {30, 30}, nearly}, // the circle touches the disc from outside
          {{1, 5}, {1, 30}, 2, {-150, -150}, nearly}, // the circle lies in the disc and touches its edge opposite z2
          {{1, 5}, {1, 30}, std::nextafter(2.0, 3.0), wholeCircle, exact},
          {{1, 5}, {1, 0}, -0.5, {-theta, theta}, nearly},
          {{1, 5}, {1, 0}, -3, nanRange, exact}, // a negative time never gives the whole circle
          {{1, 5}, {1, quietNaN}, 0.5, nanRange, exact},
      });
  checkRangeCases(&MultiFlattopLimits::computeSetpoint1PhaseRange, {{{1, 5}, {1, 0}, 0.5, nanRange, exact}}, quietNaN);
}

BOOST_AUTO_TEST_CASE(orderOfTheDegreeConversions)
{
  // Pinned to the bit. Each value changes in its last bits if the conversion noted is done in the other order.
  const MultiFlattopLimits limits{1};
  // (phase ÷ 180) × π for the sine and cosine
  BOOST_TEST(sameBits(limits.computeTransitionTime({1, 33}, {2, -77}), 0x1.43023b5d32506p+1));
  // (π × phase) ÷ 180 for the tangent
  const auto [lower, upper] = limits.computeSetpoint1AmplitudeRange({1, 68}, {1, 71}, 0.5);
  BOOST_TEST(sameBits(lower, 0x1.00b45f4a15281p-1));
  BOOST_TEST(sameBits(upper, 0x1.7ef22f2c23cdfp+0));
  // (phase ÷ 180) × π for the sine and cosine, and (angle × 180) ÷ π back to degrees
  const auto [start, end] = limits.computeSetpoint1PhaseRange({1, 0}, {1, -77}, 0.7);
  BOOST_TEST(sameBits(start, -0x1.d7e6057784a47p+6));
  BOOST_TEST(sameBits(end, -0x1.2033f510f6b6ep+5));
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_CASE(radiusNotPositiveThrows)
{
  // Caught here as llrf::logic_error: a handler in an application matches what the shared library throws.
  const auto isRadiusError = [](const llrf::logic_error& e) {
    return std::string(e.what()) == "MultiFlattop parameters out of range: 'radius' must be larger than 0";
  };
  const Setpoint a{1, 0}, b{1, 90};
  for(const double radius : {0.0, -0.0, -1.0, -infinity}) {
    BOOST_TEST_CONTEXT("radius " << radius)
    {
      const MultiFlattopLimits limits{radius};
      BOOST_CHECK_EXCEPTION(std::ignore = limits.computeTransitionTime(a, b), llrf::logic_error, isRadiusError);
      BOOST_CHECK_EXCEPTION(std::ignore = limits.computeSetpoint1AmplitudeRange(a, b, 1), llrf::logic_error,
                            isRadiusError);
      BOOST_CHECK_EXCEPTION(std::ignore = limits.computeSetpoint2AmplitudeRange(a, b, 1), llrf::logic_error,
                            isRadiusError);
      BOOST_CHECK_EXCEPTION(std::ignore = limits.computeSetpoint1PhaseRange(a, b, 1), llrf::logic_error, isRadiusError);
      BOOST_CHECK_EXCEPTION(std::ignore = limits.computeSetpoint2PhaseRange(a, b, 1), llrf::logic_error, isRadiusError);
    }
  }
}

BOOST_AUTO_TEST_SUITE(properties)

namespace {

  /** Seeded random arguments over many orders of magnitude, optionally with zeros, infinities and NaN mixed in. */
  class RandomArguments {
   public:
    explicit RandomArguments(bool withSpecialValues) : _withSpecialValues(withSpecialValues) {}

    /** Positive, or with special values mixed in also NaN or +infinity: never a radius that throws. */
    double radius()
    {
      const double value = std::ldexp(_mantissa(_generator), _exponent(_generator) / 2);
      if(_withSpecialValues && _pick(_generator) == 0) {
        return _coin(_generator) ? quietNaN : infinity;
      }
      return value;
    }
    double amplitude() { return special(std::ldexp(_mantissa(_generator), _exponent(_generator))); }
    double phase() { return special(_phase(_generator)); }
    double transitionTime() { return special((_coin(_generator) ? -1 : 1) * amplitude()); }
    Setpoint setpoint() { return {amplitude(), phase()}; }

   private:
    double special(double value)
    {
      static constexpr double values[] = {0.0, -0.0, infinity, -infinity, quietNaN, 90, -90, 180};
      if(_withSpecialValues && _pick(_generator) < std::size(values)) {
        return values[_pick(_generator) % std::size(values)];
      }
      return value;
    }

    bool _withSpecialValues;
    std::mt19937_64 _generator{20261219};
    std::uniform_real_distribution<double> _mantissa{1.0, 2.0};
    std::uniform_int_distribution<int> _exponent{-40, 40};
    std::uniform_real_distribution<double> _phase{-1000.0, 1000.0};
    std::uniform_int_distribution<unsigned> _pick{0, 63};
    std::bernoulli_distribution _coin;
  };

  constexpr int caseCount = 100000;

  bool sameBits(const Range& a, const Range& b)
  {
    return testing::sameBits(std::get<0>(a), std::get<0>(b)) && testing::sameBits(std::get<1>(a), std::get<1>(b));
  }

  /** Distance between two phases in degrees, over the shorter way round the circle. */
  double phaseDistance(double a, double b)
  {
    const double difference = std::fmod(std::abs(a - b), 360.0);
    return std::min(difference, 360.0 - difference);
  }

} // namespace

BOOST_AUTO_TEST_CASE(exchangingTheSetpoints)
{
  RandomArguments random(true);
  for(int i = 0; i < caseCount; ++i) {
    const MultiFlattopLimits limits{random.radius()};
    const Setpoint a = random.setpoint(), b = random.setpoint();
    const double t = random.transitionTime();
    BOOST_TEST_REQUIRE(
        sameBits(limits.computeSetpoint2AmplitudeRange(a, b, t), limits.computeSetpoint1AmplitudeRange(b, a, t)));
    BOOST_TEST_REQUIRE(
        sameBits(limits.computeSetpoint2PhaseRange(a, b, t), limits.computeSetpoint1PhaseRange(b, a, t)));
    BOOST_TEST_REQUIRE(testing::sameBits(limits.computeTransitionTime(a, b), limits.computeTransitionTime(b, a)));
  }
}

BOOST_AUTO_TEST_CASE(unusedCoordinateOfTheFirstSetpoint)
{
  RandomArguments random(true);
  for(int i = 0; i < caseCount; ++i) {
    const MultiFlattopLimits limits{random.radius()};
    const Setpoint a = random.setpoint(), b = random.setpoint();
    const double t = random.transitionTime();
    BOOST_TEST_REQUIRE(sameBits(limits.computeSetpoint1AmplitudeRange(a, b, t),
                                limits.computeSetpoint1AmplitudeRange({random.amplitude(), a.phase}, b, t)));
    BOOST_TEST_REQUIRE(sameBits(limits.computeSetpoint1PhaseRange(a, b, t),
                                limits.computeSetpoint1PhaseRange({a.amplitude, random.phase()}, b, t)));
  }
}

BOOST_AUTO_TEST_CASE(negativeTransitionTime)
{
  RandomArguments random(false);
  for(int i = 0; i < caseCount; ++i) {
    const MultiFlattopLimits limits{random.radius()};
    const Setpoint a = random.setpoint(), b = random.setpoint();
    const double t = std::abs(random.transitionTime());
    BOOST_TEST_REQUIRE(
        sameBits(limits.computeSetpoint1AmplitudeRange(a, b, -t), limits.computeSetpoint1AmplitudeRange(a, b, t)));
    const Range forward = limits.computeSetpoint1PhaseRange(a, b, t);
    const Range backward = limits.computeSetpoint1PhaseRange(a, b, -t);
    if(sameBits(forward, wholeCircle)) {
      BOOST_TEST_REQUIRE(sameBits(backward, nanRange));
    } else if(std::isnan(std::get<0>(forward))) {
      BOOST_TEST_REQUIRE(sameBits(backward, nanRange));
    } else {
      // The area product is formed in another order, so the bounds may differ in the last bits (or wrap at ±180).
      BOOST_TEST_REQUIRE(phaseDistance(std::get<0>(backward), std::get<0>(forward)) < 1e-9);
      BOOST_TEST_REQUIRE(phaseDistance(std::get<1>(backward), std::get<1>(forward)) < 1e-9);
    }
  }
}

BOOST_AUTO_TEST_CASE(boundsLieOnTheEdgeOfTheReachableDisc)
{
  // Checked with the transition time as a second way to compute distances; moderate magnitudes keep rounding small.
  std::mt19937_64 generator(20261220);
  std::uniform_real_distribution<double> amplitude(0.0, 10.0), phase(-400.0, 400.0), time(-10.0, 10.0);
  int amplitudeBounds = 0, phaseBounds = 0;
  for(int i = 0; i < caseCount; ++i) {
    const MultiFlattopLimits limits{amplitude(generator) + 0.01};
    const Setpoint a{amplitude(generator), phase(generator)}, b{amplitude(generator), phase(generator)};
    const double t = time(generator);
    const double reach = std::abs(limits.radius * t);
    const double tolerance = 1e-9 * (b.amplitude + reach);
    const auto onEdge = [&](const Setpoint& point) {
      return std::abs(limits.computeTransitionTime(point, b) * limits.radius - reach) <= tolerance;
    };

    const auto [lower, upper] = limits.computeSetpoint1AmplitudeRange(a, b, t);
    for(const double bound : {lower, upper}) {
      if(!std::isnan(bound)) {
        // A bound is a distance: the intersection may lie on either side of the origin.
        BOOST_TEST_REQUIRE((onEdge({bound, a.phase}) || onEdge({bound, a.phase + 180})),
                           "amplitude bound " << bound << " for " << a << ", " << b << ", T " << t);
        ++amplitudeBounds;
      }
    }

    const Range phases = limits.computeSetpoint1PhaseRange(a, b, t);
    if(!sameBits(phases, wholeCircle)) {
      for(const double bound : {std::get<0>(phases), std::get<1>(phases)}) {
        if(!std::isnan(bound)) {
          BOOST_TEST_REQUIRE(onEdge({a.amplitude, bound}),
                             "phase bound " << bound << " for " << a << ", " << b << ", T " << t);
          ++phaseBounds;
        }
      }
    }
  }
  // Guards against a generator that never reaches the interesting cases.
  BOOST_TEST(amplitudeBounds > caseCount / 4);
  BOOST_TEST(phaseBounds > caseCount / 4);
}

BOOST_AUTO_TEST_SUITE_END()
