// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#define BOOST_TEST_MODULE testMultiFlattopLimits
#include "llrf/Exception.h"
#include "llrf/MultiFlattopLimits.h"

#include "KnownAnswers.h"
#include "Numeric.h"

#include <boost/test/unit_test.hpp>

#include <algorithm>
#include <cmath>
#include <map>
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

  // Both ends are NaN when a range has no bounds to give; tests must compare it through
  // sameBits(), since NaN never equals itself with ==.
  const Range nanRange{quietNaN, quietNaN};
  const Range wholeCircle{-180.0, 180.0};

} // namespace

BOOST_AUTO_TEST_SUITE(knownAnswers)

namespace {

  // Shared with the Python module's tests; the format is described at the top of the file.
  const std::string knownAnswersFile = TESSAVO_MULTI_FLATTOP_KNOWN_ANSWERS_FILE;

  using RangeOperation = Range (MultiFlattopLimits::*)(const Setpoint&, const Setpoint&, double) const;

  // computeTransitionTime is left out because it takes no transition time and returns a single
  // number, so its signature does not fit; checkKnownAnswers() calls it directly.
  const std::map<std::string, RangeOperation> rangeOperations{
      {"computeSetpoint1AmplitudeRange", &MultiFlattopLimits::computeSetpoint1AmplitudeRange},
      {"computeSetpoint2AmplitudeRange", &MultiFlattopLimits::computeSetpoint2AmplitudeRange},
      {"computeSetpoint1PhaseRange", &MultiFlattopLimits::computeSetpoint1PhaseRange},
      {"computeSetpoint2PhaseRange", &MultiFlattopLimits::computeSetpoint2PhaseRange},
  };

  /** Matches bit for bit when `tolerance` is 0, else within `tolerance` relative to max(1, |expected|). */
  bool matches(double result, double expected, double tolerance)
  {
    // NaN and infinite answers need tolerance 0: in the comparison below, a NaN expectation, or
    // infinity minus infinity, gives NaN, and NaN <= x is false.
    if(tolerance == 0) {
      return sameBits(result, expected);
    }
    // With tolerance 1e-9, an expected 0.5 may be off by 1e-9 and an expected 200 by 2e-7; the
    // floor of 1 keeps the margin from vanishing near zero.
    return std::abs(result - expected) <= tolerance * std::max(1.0, std::abs(expected));
  }

  std::string describe(const std::vector<double>& values)
  {
    std::ostringstream stream;
    // Hexadecimal output shows every bit, so a mismatch in the last place stays visible in the
    // failure message.
    stream << std::hexfloat;
    for(const double value : values) {
      stream << " " << value;
    }
    return stream.str();
  }

  /**
   * Checks every known answer of `operation`: radius, setpoint1, setpoint2, for a range the transition time, then the
   * expected values and the tolerance. A failure names the line of the file.
   */
  void checkKnownAnswers(const std::string& operation)
  {
    const bool isRange = operation != "computeTransitionTime";
    int count = 0;
    for(const auto& c : testing::readKnownAnswers(knownAnswersFile)) {
      // Checked before the filter below, so a misspelled operation in the file fails the test
      // instead of being skipped by every caller.
      BOOST_TEST_REQUIRE((c.operation == "computeTransitionTime" || rangeOperations.contains(c.operation)),
                         c.where << ": no such operation");
      if(c.operation != operation) {
        continue;
      }
      const std::vector<double>& n = c.numbers;
      // Nine fields are the radius, four setpoint coordinates, the transition time, two bounds and
      // the tolerance; seven lack the transition time and one bound. The check has to precede the
      // indexing below.
      BOOST_TEST_REQUIRE(n.size() == (isRange ? 9u : 7u), c.where << ": wrong number of fields");
      const MultiFlattopLimits limits{n[0]};
      const Setpoint setpoint1{n[1], n[2]}, setpoint2{n[3], n[4]};
      std::vector<double> result;
      if(isRange) {
        const auto [first, second] = (limits.*rangeOperations.at(operation))(setpoint1, setpoint2, n[5]);
        result = {first, second};
      } else {
        result = {limits.computeTransitionTime(setpoint1, setpoint2)};
      }
      // Takes the fields just before the tolerance, as many as there are results: n[6] and n[7] of
      // nine for a range, n[5] of seven for a transition time.
      const std::vector<double> expected(n.end() - 1 - static_cast<std::ptrdiff_t>(result.size()), n.end() - 1);
      // Both bounds are folded into one verdict, so a wrong answer is reported once, with all its
      // results.
      bool matching = true;
      for(std::size_t i = 0; i < result.size(); ++i) {
        matching = matching && matches(result[i], expected[i], n.back());
      }
      BOOST_TEST(matching, c.where << ": " << c.text << "\n  gives" << describe(result));
      ++count;
    }
    // Without this, an empty file or one lacking the operation would pass with nothing compared.
    BOOST_TEST(count > 0, "no known answers of " << operation << " in " << knownAnswersFile);
  }

} // namespace

BOOST_AUTO_TEST_CASE(transitionTime)
{
  checkKnownAnswers("computeTransitionTime");
}

BOOST_AUTO_TEST_CASE(amplitudeRange)
{
  checkKnownAnswers("computeSetpoint1AmplitudeRange");
  checkKnownAnswers("computeSetpoint2AmplitudeRange");
}

BOOST_AUTO_TEST_CASE(phaseRange)
{
  checkKnownAnswers("computeSetpoint1PhaseRange");
  checkKnownAnswers("computeSetpoint2PhaseRange");
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_CASE(radiusNotPositiveThrows)
{
  // Caught here as llrf::logic_error: a handler in an application matches what the shared library throws.
  const auto isRadiusError = [](const llrf::logic_error& e) {
    return std::string(e.what()) == "MultiFlattop parameters out of range: 'radius' must be larger than 0";
  };
  const Setpoint a{1, 0}, b{1, 90};
  // Negative zero compares equal to zero, so it has to be refused as well, although its sign bit
  // differs.
  for(const double radius : {0.0, -0.0, -1.0, -infinity}) {
    BOOST_TEST_CONTEXT("radius " << radius)
    {
      // Building the object with a bad radius does not throw; the error comes from each operation,
      // which is why all five are tried.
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
    // The flag also changes how many numbers are drawn, so the same seed yields different
    // sequences with and without special values.
    explicit RandomArguments(bool withSpecialValues) : _withSpecialValues(withSpecialValues) {}

    /** Positive, or with special values mixed in also NaN or +infinity: never a radius that throws. */
    double radius()
    {
      // Integer halving limits the exponent to -20 to 20, so finite radii run from 2^-20 to just
      // below 2^21, a narrower span than the amplitudes have.
      const double value = std::ldexp(_mantissa(_generator), _exponent(_generator) / 2);
      // One draw in 64 replaces the radius; zero and negative values are left out because they
      // would throw.
      if(_withSpecialValues && _pick(_generator) == 0) {
        return _coin(_generator) ? quietNaN : infinity;
      }
      return value;
    }
    double amplitude() { return special(std::ldexp(_mantissa(_generator), _exponent(_generator))); }
    double phase() { return special(_phase(_generator)); }
    // The amplitude may already be a special value before the sign is applied, and the outer call
    // gives a second chance of replacement.
    double transitionTime() { return special((_coin(_generator) ? -1 : 1) * amplitude()); }
    // Braces evaluate from left to right, so the amplitude is always drawn before the phase and
    // the sequence stays reproducible.
    Setpoint setpoint() { return {amplitude(), phase()}; }

   private:
    double special(double value)
    {
      static constexpr double values[] = {0.0, -0.0, infinity, -infinity, quietNaN, 90, -90, 180};
      // Eight of the 64 possible picks qualify, a chance of 1/8. The second draw chooses evenly,
      // since 64 is a multiple of 8. Without special values the short circuit draws nothing.
      if(_withSpecialValues && _pick(_generator) < std::size(values)) {
        return values[_pick(_generator) % std::size(values)];
      }
      return value;
    }

    bool _withSpecialValues;
    // The fixed seed makes each new object repeat the same sequence, so a failing case can be
    // reproduced.
    std::mt19937_64 _generator{20261219};
    std::uniform_real_distribution<double> _mantissa{1.0, 2.0};
    std::uniform_int_distribution<int> _exponent{-40, 40};
    std::uniform_real_distribution<double> _phase{-1000.0, 1000.0};
    std::uniform_int_distribution<unsigned> _pick{0, 63};
    std::bernoulli_distribution _coin;
  };

  constexpr int caseCount = 100000;

  // This overload hides the global sameBits() inside the suite, so comparisons of plain doubles
  // here have to be written testing::sameBits().
  bool sameBits(const Range& a, const Range& b)
  {
    return testing::sameBits(std::get<0>(a), std::get<0>(b)) && testing::sameBits(std::get<1>(a), std::get<1>(b));
  }

  /** Distance between two phases in degrees, over the shorter way round the circle. */
  double phaseDistance(double a, double b)
  {
    // For 350 and 10 the difference is 340, and the shorter way is 20; for -180 and 180 the
    // remainder is 0, so both names of the same direction count as equal.
    const double difference = std::fmod(std::abs(a - b), 360.0);
    return std::min(difference, 360.0 - difference);
  }

} // namespace

// Swapping the arguments must turn a range for the second setpoint into the one for the first, and
// leave the transition time as it is, to the bit and for special values too.
BOOST_AUTO_TEST_CASE(exchangingTheSetpoints)
{
  RandomArguments random(true);
  for(int i = 0; i < caseCount; ++i) {
    const MultiFlattopLimits limits{random.radius()};
    const Setpoint a = random.setpoint(), b = random.setpoint();
    const double t = random.transitionTime();
    // The REQUIRE form ends the test at the first mismatch, which keeps a broken formula from
    // printing up to 100000 failures.
    BOOST_TEST_REQUIRE(
        sameBits(limits.computeSetpoint2AmplitudeRange(a, b, t), limits.computeSetpoint1AmplitudeRange(b, a, t)));
    BOOST_TEST_REQUIRE(
        sameBits(limits.computeSetpoint2PhaseRange(a, b, t), limits.computeSetpoint1PhaseRange(b, a, t)));
    BOOST_TEST_REQUIRE(testing::sameBits(limits.computeTransitionTime(a, b), limits.computeTransitionTime(b, a)));
  }
}

// A range for one coordinate must not depend on the value that coordinate has now. It is replaced
// by a fresh random one, sometimes NaN, which would spoil the result if it were read.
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
  // Special values are off, so the transition time is finite and not zero, and t and -t really
  // differ.
  RandomArguments random(false);
  for(int i = 0; i < caseCount; ++i) {
    const MultiFlattopLimits limits{random.radius()};
    const Setpoint a = random.setpoint(), b = random.setpoint();
    // Made positive so that "forward" and "backward" below have a fixed meaning.
    const double t = std::abs(random.transitionTime());
    // The sign of the time must have no effect at all on an amplitude range, hence the comparison
    // to the bit.
    BOOST_TEST_REQUIRE(
        sameBits(limits.computeSetpoint1AmplitudeRange(a, b, -t), limits.computeSetpoint1AmplitudeRange(a, b, t)));
    const Range forward = limits.computeSetpoint1PhaseRange(a, b, t);
    const Range backward = limits.computeSetpoint1PhaseRange(a, b, -t);
    // The whole circle is the one result that does not carry over: where every phase is allowed at
    // t, none is at -t.
    if(sameBits(forward, wholeCircle)) {
      BOOST_TEST_REQUIRE(sameBits(backward, nanRange));
    } else if(std::isnan(std::get<0>(forward))) {
      // Looking at the first bound is enough to recognise a missing range here; the backward
      // result must then be NaN at both ends.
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
    // The offset keeps the radius positive even if the generator returns 0, which would otherwise
    // throw.
    const MultiFlattopLimits limits{amplitude(generator) + 0.01};
    const Setpoint a{amplitude(generator), phase(generator)}, b{amplitude(generator), phase(generator)};
    const double t = time(generator);
    // Radius times time is the distance that can be covered; the sign of the time plays no part in
    // it. Radius 2 and time -3 give a reach of 6.
    const double reach = std::abs(limits.radius * t);
    // Scales with the lengths that enter the calculation, because rounding errors grow with them.
    const double tolerance = 1e-9 * (b.amplitude + reach);
    // Turns the calculation round: the time from the point to b, multiplied by the radius, is
    // their distance, and on the edge it equals the reach. With radius 2 and reach 6 the time must
    // be 3.
    const auto onEdge = [&](const Setpoint& point) {
      return std::abs(limits.computeTransitionTime(point, b) * limits.radius - reach) <= tolerance;
    };

    const auto [lower, upper] = limits.computeSetpoint1AmplitudeRange(a, b, t);
    for(const double bound : {lower, upper}) {
      // A NaN bound names no point to check, so it is passed over and not counted; the count after
      // the loop shows that enough real bounds remain.
      if(!std::isnan(bound)) {
        // A bound is a distance: the intersection may lie on either side of the origin.
        BOOST_TEST_REQUIRE((onEdge({bound, a.phase}) || onEdge({bound, a.phase + 180})),
                           "amplitude bound " << bound << " for " << a << ", " << b << ", T " << t);
        ++amplitudeBounds;
      }
    }

    const Range phases = limits.computeSetpoint1PhaseRange(a, b, t);
    // The ends -180 and 180 of the whole circle are not crossings with the edge, so testing them
    // would fail for correct results.
    if(!sameBits(phases, wholeCircle)) {
      for(const double bound : {std::get<0>(phases), std::get<1>(phases)}) {
        if(!std::isnan(bound)) {
          // The amplitude of a is kept and only the phase replaced, as the bound holds for that
          // amplitude alone.
          BOOST_TEST_REQUIRE(onEdge({a.amplitude, bound}),
                             "phase bound " << bound << " for " << a << ", " << b << ", T " << t);
          ++phaseBounds;
        }
      }
    }
  }
  // Guards against a generator that never reaches the interesting cases.
  BOOST_TEST(amplitudeBounds > caseCount / 4);
  // Each case adds at most two bounds, so more than 25000 of a possible 200000 have to be checked.
  BOOST_TEST(phaseBounds > caseCount / 4);
}

BOOST_AUTO_TEST_SUITE_END()
