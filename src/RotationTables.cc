// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "llrf/RotationTables.h"

#include "RotationTablesPaths.h"

#include "llrf/Exception.h"

#include <cmath>
#include <cstddef>
#include <iterator>

#if defined(__FAST_MATH__)
#error "The rotation tables are bit-exact and must not be compiled with fast-math"
#endif

namespace llrf {

  namespace detail {

    double rotationTablePhase(const RotationTableArguments& arguments, std::size_t i)
    {
      constexpr double pi = 3.141592653589793;
      // No wrapping, π before the division by 180.
      double x = static_cast<double>(i) * arguments.phaseStep;
      x = x - arguments.angle;
      x = x * pi;
      return x / 180.0;
    }

    void rotationTablesScalar(const RotationTableArguments& arguments, std::size_t begin, std::size_t end)
    {
      for(std::size_t i = begin; i < end; ++i) {
        double sinPhase;
        double cosPhase;
        ::sincos(rotationTablePhase(arguments, i), &sinPhase, &cosPhase);
        arguments.sine[i] = static_cast<float>(arguments.sineAmplitude * sinPhase);
        arguments.cosine[i] = static_cast<float>(arguments.scale * cosPhase);
      }
    }

    namespace {

      constexpr RotationTablesPath paths[] = {
          {"scalar", [] { return true; },
           [](const RotationTableArguments& arguments) -> std::size_t {
             rotationTablesScalar(arguments, 0, arguments.length);
             return 0;
           }},
#if defined(TESSAVO_WITH_SLEEF)
          {"sse2", [] { return true; }, rotationTablesSse2},
          // Also tells whether the operating system saves the AVX registers.
          {"avx2", [] { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }, rotationTablesAvx2},
#endif
      };

    } // namespace

    std::span<const RotationTablesPath> rotationTablesPaths()
    {
      return paths;
    }

  } // namespace detail

  void computeRotationTables(double phaseStep, double sineFactor, double scale, double angle,
                             std::span<float> cosineTable, std::span<float> sineTable)
  {
    if(cosineTable.size() != sineTable.size()) {
      throw logic_error("Rotation table parameters out of range: 'cosineTable' and 'sineTable' must have the same "
                        "length");
    }
    // Formed once, so that the sine element is (sineFactor × scale) × sin φ, not sineFactor × (scale × sin φ).
    const detail::RotationTableArguments arguments{
        phaseStep, sineFactor * scale, scale, angle, cosineTable.data(), sineTable.data(), cosineTable.size()};
    // The CPU's features are read anew each time: a load and a test each, and no state to share between threads.
    for(auto path = std::rbegin(detail::paths);; ++path) {
      if(path->runsHere()) {
        path->compute(arguments);
        return;
      }
    }
  }

} // namespace llrf
