// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "TableFloor.h"

#include <cmath>

namespace bench {

  // With phaseStep 90, angle 0, sineFactor -0.5 and scale 1, element 1 gets sine -0.5 and cosine
  // about 0.
  void tableFloor(float* sine, float* cosine, unsigned int length, double phaseStep, double sineFactor, double scale,
                  double angle)
  {
    constexpr double pi = 3.141592653589793;
    const double sineAmplitude = sineFactor * scale;
    for(unsigned int i = 0; i < length; ++i) {
      // Computed from the index rather than summed up, so rounding errors do not grow along the
      // table.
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

} // namespace bench
