// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#define BOOST_TEST_MODULE testPhase
#include "llrf/Phase.h"

#include "KnownAnswers.h"
#include "Numeric.h"

#include <boost/test/unit_test.hpp>

#include <cmath>
#include <random>

using testing::sameBits;

// Holds canonicalPhaseDefinition to the listed results with sameBits rather than a tolerance: in
// each case the first number is the input phase and the second the expected result.
BOOST_AUTO_TEST_CASE(knownAnswers)
{
  // Shared with the Python module's tests; the format is described at the top of the file.
  const auto cases = testing::readKnownAnswers(TESSAVO_PHASE_KNOWN_ANSWERS_FILE);
  // Without this an empty list would pass, as the loop would check nothing.
  BOOST_TEST_REQUIRE(!cases.empty());
  for(const auto& c : cases) {
    // Must come before the indexing below; a malformed case ends the test here.
    BOOST_TEST_REQUIRE((c.operation == "canonicalPhaseDefinition" && c.numbers.size() == 2), c.where << ": " << c.text);
    const double result = llrf::canonicalPhaseDefinition(c.numbers[0]);
    BOOST_TEST(sameBits(result, c.numbers[1]), c.where << ": " << c.text << "\n  gives " << std::hexfloat << result);
  }
}

BOOST_AUTO_TEST_CASE(resultIsCanonicalAndStable)
{
  std::mt19937_64 generator(20261218);
  // Drawing the exponent spreads the magnitudes evenly over the decades from 1e-5 to 1e300.
  std::uniform_real_distribution<double> exponent(-5.0, 300.0);
  std::bernoulli_distribution negative;
  for(int i = 0; i < 100000; ++i) {
    const double phase = (negative(generator) ? -1.0 : 1.0) * std::pow(10.0, exponent(generator));
    const double result = llrf::canonicalPhaseDefinition(phase);
    // NaN fails this, too.
    BOOST_TEST_REQUIRE((result > -180.0 && result <= 180.0), std::hexfloat << phase << " gives " << result);
    BOOST_TEST_REQUIRE(sameBits(llrf::canonicalPhaseDefinition(result), result), std::hexfloat << phase);
  }
}
