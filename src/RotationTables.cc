// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "llrf/RotationTables.h"

#include "llrf/Exception.h"

#include <cmath>
#include <cstddef>

#if defined(__FAST_MATH__)
#error "The rotation tables are bit-exact and must not be compiled with fast-math"
#endif

namespace llrf {

  void computeRotationTables(double phaseStep, double sineFactor, double scale, double angle,
                             std::span<float> cosineTable, std::span<float> sineTable)
  {
    if(cosineTable.size() != sineTable.size()) {
      throw logic_error("Rotation table parameters out of range: 'cosineTable' and 'sineTable' must have the same "
                        "length");
    }
    constexpr double pi = 3.141592653589793;
    // Formed once, so that the sine element is (sineFactor × scale) × sin φ, not sineFactor × (scale × sin φ).
    const double sineAmplitude = sineFactor * scale;
    float* const cosine = cosineTable.data();
    float* const sine = sineTable.data();

    for(std::size_t i = 0; i < cosineTable.size(); ++i) {
      // Phase in radians, in exactly this order: no wrapping, π before the division by 180.
      double x = static_cast<double>(i) * phaseStep;
      x = x - angle;
      x = x * pi;
      const double phase = x / 180.0;
      double sinPhase;
      double cosPhase;
      ::sincos(phase, &sinPhase, &cosPhase);
      sine[i] = static_cast<float>(sineAmplitude * sinPhase);
      cosine[i] = static_cast<float>(scale * cosPhase);
    }
  }

} // namespace llrf
