// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

namespace llrf {

  /**
   * Brings a phase in degrees into the canonical range (-180, 180].
   *
   * For a finite input the result is the input minus an exact multiple of 360, so the reduction is exact even for
   * large values (1e20 gives -80). Half a turn is always +180: both 180 and -180 give 180. A zero keeps its sign
   * (360 gives +0.0, -360 and -0.0 give -0.0). NaN gives NaN, and so do +infinity and -infinity (errno is left as
   * fmod sets it for an infinite dividend). Throws nothing.
   */
  double canonicalPhaseDefinition(double phase);

} // namespace llrf
