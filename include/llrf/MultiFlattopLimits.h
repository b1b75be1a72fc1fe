// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <tuple>

namespace llrf {

  /**
   * An RF setpoint: the complex number amplitude × (cos φ + i·sin φ), with φ the phase in radians.
   *
   * The phase is given in degrees and may have any value; it is never canonicalised.
   */
  struct Setpoint {
    double amplitude; ///< magnitude, in the application's amplitude unit
    double phase;     ///< phase in degrees
  };

  /**
   * Limits of a move between two setpoints of a multi-flattop pulse.
   *
   * A move is a straight line in the complex plane, covered at the rate `radius` (amplitude units per time unit).
   * All operations are stateless and may be called from any thread. Each first checks `radius` and throws
   * llrf::logic_error "MultiFlattop parameters out of range: 'radius' must be larger than 0" when it is zero or
   * negative (-0.0 included); a NaN radius passes and gives NaN results. A question without an answer gives a pair of
   * quiet NaNs. Ranges are (lower bound, upper bound), or (start, end) of an arc for phases.
   */
  struct MultiFlattopLimits {
    double radius; ///< distance in the complex plane covered per unit of time; must be > 0

    /** Time needed to move between the two setpoints: |z2 − z1| ÷ radius, never negative. */
    [[nodiscard]] double computeTransitionTime(const Setpoint& setpoint1, const Setpoint& setpoint2) const;

    /**
     * Amplitudes that setpoint1 may have at its own phase so that setpoint2 is reached within transitionTime.
     *
     * The amplitude of setpoint1 is not used. Both bounds are distances from the origin and never negative;
     * (NaN, NaN) when the line of setpoint1's phase misses the reachable disc.
     */
    [[nodiscard]] std::tuple<double, double>
    computeSetpoint1AmplitudeRange(const Setpoint& setpoint1, const Setpoint& setpoint2, double transitionTime) const;

    /** computeSetpoint1AmplitudeRange() with the two setpoints exchanged. */
    [[nodiscard]] std::tuple<double, double>
    computeSetpoint2AmplitudeRange(const Setpoint& setpoint1, const Setpoint& setpoint2, double transitionTime) const;

    /**
     * Phases in degrees that setpoint1 may have at its own amplitude so that setpoint2 is reached within
     * transitionTime.
     *
     * The phase of setpoint1 is not used. The admissible arc runs from element 0 in the direction of increasing phase
     * to element 1; each bound lies in [-180, 180], so element 0 is greater than element 1 when the arc crosses ±180.
     * (-180.0, 180.0) when every phase is admissible, (NaN, NaN) when none is.
     */
    [[nodiscard]] std::tuple<double, double>
    computeSetpoint1PhaseRange(const Setpoint& setpoint1, const Setpoint& setpoint2, double transitionTime) const;

    /** computeSetpoint1PhaseRange() with the two setpoints exchanged. */
    [[nodiscard]] std::tuple<double, double>
    computeSetpoint2PhaseRange(const Setpoint& setpoint1, const Setpoint& setpoint2, double transitionTime) const;
  };

} // namespace llrf
