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

    /**
     * Time needed to move between the two setpoints: |z2 − z1| ÷ radius, in the time unit of radius.
     *
     * Never negative; exactly +0 for identical setpoints, but phases are not canonicalised, so (1, 0) and (1, 360)
     * give a tiny positive time. The same for both orders of the setpoints. NaN when radius or any setpoint member is
     * NaN. Throws llrf::logic_error when radius <= 0.
     */
    [[nodiscard]] double computeTransitionTime(const Setpoint& setpoint1, const Setpoint& setpoint2) const;

    /**
     * Amplitudes that setpoint1 may have at its own phase so that setpoint2 is reached within transitionTime.
     *
     * The candidates lie on the line through the origin in the direction of setpoint1's phase (so that phase and the
     * phase ± 180 give the same range, up to the last bit), the reachable points on the disc of radius
     * radius × |transitionTime| around setpoint2. The bounds are the distances from the origin of the two points
     * where the line meets the disc's edge: 0 <= lower <= upper, also when a point lies beyond the origin. The
     * amplitude of setpoint1 is not used, and a phase of ±90 is not special (its tangent is large but finite).
     * (NaN, NaN) when the line misses the disc or when radius, transitionTime, setpoint1's phase or a member of
     * setpoint2 is NaN. Throws llrf::logic_error when radius <= 0.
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
     * The phase of setpoint1 is not used. The admissible arc of the circle |z| = amplitude of setpoint1 is centred on
     * setpoint2's phase and runs from element 0 in the direction of increasing phase to element 1; each bound lies in
     * [-180, 180] (not canonicalised), so element 0 is greater than element 1 when the arc crosses ±180.
     * (-180.0, 180.0) when the whole circle lies strictly inside the reachable disc (for a non-negative
     * transitionTime only: a negative one gives (NaN, NaN) there, and otherwise the bounds of its absolute value up
     * to the last bit), (NaN, NaN) when no phase is admissible, when setpoint2's amplitude is 0 and the circle is not
     * inside the disc, or when an argument it uses is NaN; but whether the circle lies inside the disc or apart from
     * it depends on the amplitudes alone, so a NaN phase of setpoint2 does not change those two answers. Throws
     * llrf::logic_error when radius <= 0.
     */
    [[nodiscard]] std::tuple<double, double>
    computeSetpoint1PhaseRange(const Setpoint& setpoint1, const Setpoint& setpoint2, double transitionTime) const;

    /** computeSetpoint1PhaseRange() with the two setpoints exchanged. */
    [[nodiscard]] std::tuple<double, double>
    computeSetpoint2PhaseRange(const Setpoint& setpoint1, const Setpoint& setpoint2, double transitionTime) const;
  };

} // namespace llrf
