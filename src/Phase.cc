// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "llrf/Phase.h"

#include <cmath>

namespace llrf {

  double canonicalPhaseDefinition(double phase)
  {
    // fmod is exact and keeps the sign of its dividend; both corrections below are exact as well.
    const double remainder = std::fmod(phase, 360.0);
    if(remainder > 180.0) {
      return remainder - 360.0;
    }
    if(remainder <= -180.0) {
      return remainder + 360.0;
    }
    return remainder;
  }

} // namespace llrf
