// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#define BOOST_TEST_MODULE testPhase
#include "llrf/Phase.h"

#include "Numeric.h"

#include <boost/test/unit_test.hpp>

#include <cmath>
#include <random>

using testing::infinity;
using testing::quietNaN;
using testing::sameBits;

BOOST_AUTO_TEST_CASE(knownAnswers)
{
  const double below360 = std::nextafter(360.0, 0.0);
  const double below180 = std::nextafter(180.0, 0.0);
  const struct {
    double phase;
    double expected;
  } cases[] = {
      {180., 180.},  // half a turn is +180 ...
      {-180., 180.}, // ... from either side
      {540., 180.},
      {-540., 180.}, // the remainder -180 is raised by 360
      {181., -179.},
      {-181., 179.},
      {190., -170.},
      {370., 10.},
      {-370., -10.},
      {722., 2.},
      {-722., -2.},
      {720.5, 0.5},
      {-720.5, -0.5},
      {0., 0.},
      {-0., -0.},
      {360., 0.},
      {-360., -0.},                // the sign of a zero remainder is the input's
      {below360, below360 - 360.}, // a tiny negative number, not 0 and not near 360
      {below180, below180},
      {-below180, -below180},
      {1e20, -80.}, // large inputs are reduced exactly
      {quietNaN, quietNaN},
      {infinity, quietNaN},
      {-infinity, quietNaN},
  };
  for(const auto& c : cases) {
    const double result = llrf::canonicalPhaseDefinition(c.phase);
    BOOST_TEST(sameBits(result, c.expected), std::hexfloat << "canonicalPhaseDefinition(" << c.phase << ") = " << result
                                                           << ", expected " << c.expected);
  }
}

BOOST_AUTO_TEST_CASE(resultIsCanonicalAndStable)
{
  std::mt19937_64 generator(20261218);
  std::uniform_real_distribution<double> exponent(-5.0, 300.0);
  std::bernoulli_distribution negative;
  for(int i = 0; i < 100000; ++i) {
    const double phase = (negative(generator) ? -1.0 : 1.0) * std::pow(10.0, exponent(generator));
    const double result = llrf::canonicalPhaseDefinition(phase);
    BOOST_TEST_REQUIRE((result > -180.0 && result <= 180.0), std::hexfloat << phase << " gives " << result);
    BOOST_TEST_REQUIRE(sameBits(llrf::canonicalPhaseDefinition(result), result), std::hexfloat << phase);
  }
}
