// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#define BOOST_TEST_MODULE testRotationTables
#include "llrf/RotationTables.h"

#include "Numeric.h"
#include "RotationTables.h"
#include "RotationTablesPaths.h"

#include <boost/test/unit_test.hpp>

#include <xmmintrin.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <limits>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

// Every way the table function can fill its tables, bit for bit against the formula of tests/RotationTables.h: the
// scalar loop, each vector path that this CPU runs, and llrf::computeRotationTables() itself, which picks one.

using testing::infinity;
using testing::quietNaN;

namespace {

  struct Parameters {
    double phaseStep, sineFactor, scale, angle;
  };

  std::ostream& operator<<(std::ostream& out, const Parameters& p)
  {
    const auto flags = out.flags();
    out << std::hexfloat << "phaseStep " << p.phaseStep << ", sineFactor " << p.sineFactor << ", scale " << p.scale
        << ", angle " << p.angle;
    out.flags(flags);
    return out;
  }

  struct Path {
    std::string name;
    // Fills both tables; returns the number of elements the path recomputed with the scalar loop.
    std::function<std::size_t(const Parameters&, std::span<float>, std::span<float>)> compute;
  };

  // The paths built into the library that this CPU runs, then the public function. Says which ones it leaves out.
  std::vector<Path> runnablePaths()
  {
    std::vector<Path> paths;
    for(const auto& path : llrf::detail::rotationTablesPaths()) {
      if(!path.runsHere()) {
        std::cout << "testRotationTables: not testing the " << path.name << " path: this CPU lacks its instructions\n";
        continue;
      }
      paths.push_back({path.name, [&path](const Parameters& p, std::span<float> cosine, std::span<float> sine) {
                         return path.compute({p.phaseStep, p.sineFactor * p.scale, p.scale, p.angle, cosine.data(),
                                              sine.data(), cosine.size()});
                       }});
    }
    paths.push_back({"computeRotationTables", [](const Parameters& p, std::span<float> cosine, std::span<float> sine) {
                       llrf::computeRotationTables(p.phaseStep, p.sineFactor, p.scale, p.angle, cosine, sine);
                       return std::size_t{0};
                     }});
    return paths;
  }

  const std::vector<Path>& paths()
  {
    static const std::vector<Path> all = runnablePaths();
    return all;
  }

  std::string describe(float x)
  {
    std::ostringstream out;
    out << std::hexfloat << x << " (0x" << std::hex << std::bit_cast<std::uint32_t>(x) << ")";
    return out.str();
  }

  /**
   * Runs `path` on tables of expected's length that start `offset` elements into buffers with guard elements around
   * them. Empty if the result is the formula's and the guards are untouched; otherwise the first fault found, with the
   * inputs that give it.
   */
  std::string check(const Path& path, const Parameters& p, const testing::Tables& expected, std::size_t offset,
                    std::size_t* recomputed = nullptr)
  {
    constexpr float guard = -1234.5f;
    const std::size_t length = expected.cosine.size();
    std::vector<float> cosine(length + 8, guard);
    std::vector<float> sine(length + 8, guard);
    const std::size_t count = path.compute(p, {cosine.data() + offset, length}, {sine.data() + offset, length});
    if(recomputed != nullptr) {
      *recomputed += count;
    }

    std::ostringstream fault;
    for(std::size_t i = 0; i < cosine.size() && fault.tellp() == 0; ++i) {
      const bool inside = i >= offset && i < offset + length;
      for(const auto& [name, actual, wanted] :
          {std::tuple{"cosine", &cosine, &expected.cosine}, std::tuple{"sine", &sine, &expected.sine}}) {
        const float want = inside ? (*wanted)[i - offset] : guard;
        if(!testing::sameBits((*actual)[i], want)) {
          fault << path.name << ", length " << length << ", offset " << offset << ", " << p << ": " << name
                << (inside ? " element " : " guard outside the table at ") << static_cast<long>(i - offset) << " is "
                << describe((*actual)[i]) << ", not " << describe(want);
          break;
        }
      }
    }
    return fault.str();
  }

  double logUniform(std::mt19937_64& random, double low, double high)
  {
    return std::pow(10.0, std::uniform_real_distribution<double>(low, high)(random));
  }

  double randomSign(std::mt19937_64& random)
  {
    return std::bernoulli_distribution()(random) ? 1.0 : -1.0;
  }

  /**
   * A point near which a product may round to another float than a neighbour a few units in its last place (as a
   * double) away: between two floats, where the spacing of floats halves below a power of two, at the overflow
   * boundary, between the least normal float and the next, between two subnormals, or at a float itself (a rounding
   * boundary in the directed rounding modes).
   */
  double roundingBoundary(std::mt19937_64& random)
  {
    const float f = std::ldexp(std::uniform_real_distribution<float>(1.f, 2.f)(random),
                               std::uniform_int_distribution<int>(-120, 120)(random));
    switch(std::uniform_int_distribution<int>(0, 5)(random)) {
    case 0:
      return (double(f) + double(std::nextafter(f, infinity))) / 2;
    case 1:
      return std::ldexp(1.0 - 0x1p-25, std::ilogb(f));
    case 2:
      return 0x1p128 - 0x1p103;
    case 3:
      return std::ldexp(1.0 + 0x1p-24, -126);
    case 4:
      return std::ldexp(std::uniform_int_distribution<int>(1, 1 << 23)(random) + 0.5, -149);
    default:
      return f;
    }
  }

  /**
   * Random parameters for which element `element` has both products near a rounding boundary, as the C library's
   * sin and cos give them. SLEEF's often differ from those in the last bits, so the vector paths must recompute such
   * an element.
   */
  Parameters nearRoundingBoundaries(std::mt19937_64& random, unsigned int element)
  {
    Parameters p{randomSign(random) * logUniform(random, -2, 2), 1., 1.,
                 std::uniform_real_distribution<double>(-180, 180)(random)};
    double sinPhase;
    double cosPhase;
    ::sincos((((double(element) * p.phaseStep) - p.angle) * 3.141592653589793) / 180., &sinPhase, &cosPhase);
    p.scale = roundingBoundary(random) / std::fabs(cosPhase);
    p.sineFactor = randomSign(random) * roundingBoundary(random) / std::fabs(sinPhase) / p.scale;
    return p;
  }

  bool isVectorPath(const Path& path)
  {
    return path.name != "scalar" && path.name != "computeRotationTables";
  }

} // namespace

BOOST_AUTO_TEST_CASE(hardCasesAtEveryLengthAndAlignment)
{
  constexpr double floatMax = std::numeric_limits<float>::max();
  // Where the products round to float infinity, and where they reach the float range, exactly.
  constexpr double overflowBoundary = 0x1p128 - 0x1p103;
  const Parameters cases[] = {
      {7.5, -1.5, 0.25, 33.},
      {5.625, 1., 1., 0.},                  // whole turns, zeros of sin at exact multiples of 180
      {5.625, -1., 1., 180.},               // the same with the opposite signs
      {1e-3, 1., 1e-40, -37.25},            // subnormal floats
      {1e-3, 1., 1e-45, 12.},               // the smallest subnormals and zeros
      {1., 1., 1e-310, 1.},                 // a subnormal scale
      {45., 1., 1e39, 0.},                  // beyond the float range
      {0.5, -1., floatMax, 0.3},            // around the largest float
      {1e-7, 1., overflowBoundary, 0.},     // products at the overflow boundary
      {1e-7, 1., 1. + 0x1p-24, 0.},         // products at a rounding boundary between floats
      {1e-7, 1., std::ldexp(1., -126), 0.}, // at the least normal float
      {3., 0., 2., 10.},                    // no sine
      {3., -0., 2., 10.},                   // no sine, negative zeros
      {-3., -2.5, 0.7, -100.},              // negative step and factor
      {0., 1., 1., 30.},                    // one phase for all
      {-0., 1., 1., 0.},                    // zero phases of either sign
      {1e-300, 1., 1., 1e-300},             // tiny phases
      {1., 1., 0x1p600, 1.},                // a scale beyond the vector paths' bound
      {1., 1e300, 1e10, 1.},                // an infinite sine amplitude
      {1e10, 1., 1., 1e12},                 // phases of 1e12 degrees
      {1e12, 0.5, 3., -1e12},               // and more
      {0., 1., 1., 5.729577951308232e15},   // a phase at 1e14 radians
      {1e14, 1., 1., 0.},                   // phases that cross 1e14 radians within the table
      {0., 1., 1., 1e300},                  // beyond any reduction
      {1., 1., 1., std::numeric_limits<double>::max()},
      {45., 1., 1., quietNaN},
      {45., 1., 1., infinity},
      {45., 1., 1., -infinity},
      {quietNaN, 1., 1., 0.},
      {infinity, 1., 1., 0.},
      {45., 1., quietNaN, 0.},
      {45., 1., infinity, 0.},
      {45., 1., -infinity, 10.},
      {45., quietNaN, 1., 0.},
      {45., infinity, 1., 0.},
  };
  for(const auto& p : cases) {
    for(unsigned int length = 0; length <= 65; ++length) {
      const testing::Tables expected = testing::expectedTables(length, p.phaseStep, p.sineFactor, p.scale, p.angle);
      for(const auto& path : paths()) {
        for(std::size_t offset = 0; offset < 4; ++offset) {
          const std::string fault = check(path, p, expected, offset);
          BOOST_TEST_REQUIRE(fault.empty(), fault);
        }
      }
    }
  }
}

BOOST_AUTO_TEST_CASE(seededParameterSets)
{
  // TESSAVO_ROTATION_TABLES_ELEMENTS elements in all, for a longer run outside CTest.
  const char* const requested = std::getenv("TESSAVO_ROTATION_TABLES_ELEMENTS");
  const double elements = requested != nullptr ? std::strtod(requested, nullptr) : 1e6;

  std::mt19937_64 random(20261230);
  std::vector<std::size_t> recomputed(paths().size());
  double done = 0;
  while(done < elements) {
    const auto length = std::uniform_int_distribution<unsigned int>(1, 4096)(random);
    Parameters p{};
    // Like a module's tables, whole turns over the table, or any step.
    p.phaseStep = std::bernoulli_distribution()(random)
                      ? 360.0 * std::uniform_int_distribution<int>(-3, 3)(random) / length
                      : randomSign(random) * logUniform(random, -6, 4);
    p.sineFactor = randomSign(random) * logUniform(random, -2, 2);
    p.scale = logUniform(random, -6, 6);
    p.angle = std::bernoulli_distribution(0.8)(random) ? std::uniform_real_distribution<double>(-180, 180)(random)
                                                       : randomSign(random) * logUniform(random, 0, 12);
    const testing::Tables expected = testing::expectedTables(length, p.phaseStep, p.sineFactor, p.scale, p.angle);
    const auto offset = std::uniform_int_distribution<std::size_t>(0, 3)(random);
    for(std::size_t k = 0; k < paths().size(); ++k) {
      const std::string fault = check(paths()[k], p, expected, offset, &recomputed[k]);
      BOOST_TEST_REQUIRE(fault.empty(), fault);
    }
    done += length;
  }
  for(std::size_t k = 0; k < paths().size(); ++k) {
    if(isVectorPath(paths()[k])) {
      BOOST_TEST_MESSAGE(paths()[k].name << ": " << done << " elements, " << recomputed[k] << " recomputed ("
                                         << recomputed[k] / done * 1e6 << " per million)");
    }
  }
}

BOOST_AUTO_TEST_CASE(productsNearRoundingBoundaries)
{
  std::mt19937_64 random(20261231);
  std::vector<std::size_t> recomputed(paths().size());
  for(int trial = 0; trial < 3000; ++trial) {
    const auto length = std::uniform_int_distribution<unsigned int>(1, 80)(random);
    const auto element = std::uniform_int_distribution<unsigned int>(0, length - 1)(random);
    const Parameters p = nearRoundingBoundaries(random, element);
    const testing::Tables expected = testing::expectedTables(length, p.phaseStep, p.sineFactor, p.scale, p.angle);
    for(std::size_t k = 0; k < paths().size(); ++k) {
      const std::string fault = check(paths()[k], p, expected, 0, &recomputed[k]);
      BOOST_TEST_REQUIRE(fault.empty(), fault);
    }
  }
  // Otherwise this test would not reach what it is about.
  for(std::size_t k = 0; k < paths().size(); ++k) {
    if(isVectorPath(paths()[k])) {
      BOOST_TEST(recomputed[k] > 0u, paths()[k].name << " recomputed no element");
    }
  }
}

BOOST_AUTO_TEST_CASE(theCallersFloatingPointEnvironment)
{
  // Another rounding mode, or flushing subnormals to zero, is the caller's choice, and the formula is evaluated in it.
  const unsigned int environment = _mm_getcsr();
  const std::function<void()> changes[] = {
      [] { std::fesetround(FE_UPWARD); }, [] { std::fesetround(FE_DOWNWARD); }, [] { std::fesetround(FE_TOWARDZERO); },
      [environment] { _mm_setcsr(environment | 0x8040); }, // flush to zero, denormals are zero
  };
  std::mt19937_64 random(20270101);
  for(std::size_t change = 0; change < std::size(changes); ++change) {
    for(int trial = 0; trial < 300; ++trial) {
      const auto element = std::uniform_int_distribution<unsigned int>(0, 15)(random);
      const Parameters p = nearRoundingBoundaries(random, element);
      changes[change]();
      const testing::Tables expected = testing::expectedTables(16, p.phaseStep, p.sineFactor, p.scale, p.angle);
      std::vector<std::string> faults;
      for(const auto& path : paths()) {
        faults.push_back(check(path, p, expected, 0));
      }
      _mm_setcsr(environment);
      for(const auto& fault : faults) {
        BOOST_TEST_REQUIRE(fault.empty(), "environment " << change << ": " << fault);
      }
    }
  }
}
