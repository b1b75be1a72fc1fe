// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "llrf/MultiFlattopLimits.h"

#include "llrf/Exception.h"

#include <cmath>
#include <complex>
#include <limits>

// The results are defined to the bit, so the order and rounding of every operation below must stay as written. The
// build compiles this file with -ffp-contract=off -fno-fast-math -fno-cx-limited-range (see
// cmake/TessavoExactFloatingPoint.cmake); these guards catch the flags that the preprocessor can see.
#if defined(__FAST_MATH__) || __FINITE_MATH_ONLY__ || defined(__ASSOCIATIVE_MATH__) || defined(__RECIPROCAL_MATH__)
#error "MultiFlattopLimits.cc must not be compiled with -ffast-math or any of its unsafe parts"
#endif
#if __FLT_EVAL_METHOD__ != 0
#error "MultiFlattopLimits.cc needs double arithmetic without excess precision (e.g. SSE2 rather than x87)"
#endif
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

namespace llrf {

  namespace {

    constexpr double pi = 3.141592653589793;
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();

    void checkRadius(double radius)
    {
      // A NaN radius passes on purpose: it gives NaN results rather than an error.
      if(radius <= 0) {
        throw logic_error("MultiFlattop parameters out of range: 'radius' must be larger than 0");
      }
    }

  } // namespace

  double MultiFlattopLimits::computeTransitionTime(const Setpoint& setpoint1, const Setpoint& setpoint2) const
  {
    checkRadius(radius);
    double s1, c1, s2, c2;
    ::sincos((setpoint1.phase / 180) * pi, &s1, &c1);
    ::sincos((setpoint2.phase / 180) * pi, &s2, &c2);
    const double real = c2 * setpoint2.amplitude - c1 * setpoint1.amplitude;
    const double imaginary = setpoint2.amplitude * s2 - s1 * setpoint1.amplitude;
    return std::hypot(real, imaginary) / radius;
  }

  std::tuple<double, double> MultiFlattopLimits::computeSetpoint1AmplitudeRange(const Setpoint& setpoint1,
                                                                                const Setpoint& setpoint2,
                                                                                double transitionTime) const
  {
    checkRadius(radius);
    double s2, c2;
    ::sincos((setpoint2.phase / 180) * pi, &s2, &c2);
    const double reach = radius * transitionTime;
    const double x0 = setpoint2.amplitude * c2;
    const double y0 = s2 * setpoint2.amplitude;

    // The line of setpoint1's phase is (x, t·x); its intersections with the circle of radius `reach` around setpoint2
    // have the abscissas x that solve x² + p·x + q = 0. The tangent's argument is multiplied before it is divided.
    const double t = std::tan((pi * setpoint1.phase) / 180);
    const double w = t * t + 1;
    const double p = -((y0 + y0) * t + (x0 + x0)) / w;
    const double q = ((x0 * x0 + y0 * y0) - reach * reach) / w;
    const double quarterDiscriminant = (p * p) * 0.25 - q;
    // A NaN discriminant does not leave here; it runs through and gives NaN bounds.
    if(quarterDiscriminant < 0) {
      return {nan, nan};
    }
    const double h = p * -0.5;
    const double s = std::sqrt(quarterDiscriminant);
    const double u = s + h;
    const double v = h - s;
    const double rv = std::hypot(v, v * t);
    const double ru = std::hypot(u, t * u);
    // Equal or unordered distances give ru twice.
    return {rv < ru ? rv : ru, ru < rv ? rv : ru};
  }

  std::tuple<double, double> MultiFlattopLimits::computeSetpoint2AmplitudeRange(const Setpoint& setpoint1,
                                                                                const Setpoint& setpoint2,
                                                                                double transitionTime) const
  {
    return computeSetpoint1AmplitudeRange(setpoint2, setpoint1, transitionTime);
  }

  std::tuple<double, double> MultiFlattopLimits::computeSetpoint1PhaseRange(const Setpoint& setpoint1,
                                                                            const Setpoint& setpoint2,
                                                                            double transitionTime) const
  {
    checkRadius(radius);
    const double reach = radius * transitionTime;
    const double a2 = setpoint2.amplitude;
    const double a1 = setpoint1.amplitude;

    // Sixteen times the squared area of the triangle with the sides reach, a2 and a1 (Heron); negative when there is
    // no such triangle. A NaN product does not leave here.
    const double heron = ((reach - a2) + a1) * ((reach + a2) + a1) * ((a2 - reach) + a1) * ((reach + a2) - a1);
    if(heron < 0) {
      if(reach + a1 >= a2 && a2 >= a1 - reach) {
        return {-180.0, 180.0}; // the circle |z| = a1 lies wholly inside the reachable disc
      }
      return {nan, nan};
    }

    double s2, c2;
    ::sincos((setpoint2.phase / 180) * pi, &s2, &c2);
    // Twice the conjugate of setpoint2. The divisions are the full complex ones (zeros, infinities and NaN handled as
    // in C), which this file's build options guarantee; a2 = 0 gives 0/0 and so NaN bounds.
    const std::complex<double> w(2 * a2 * c2, -(2 * a2 * s2));
    const double n = (a2 * a2 - reach * reach) + a1 * a1;
    const double sigma = std::sqrt(heron);
    const std::complex<double> start = std::complex<double>(n, -sigma) / w;
    const std::complex<double> end = std::complex<double>(n, sigma) / w;
    return {(std::atan2(start.imag(), start.real()) * 180) / pi, (std::atan2(end.imag(), end.real()) * 180) / pi};
  }

  std::tuple<double, double> MultiFlattopLimits::computeSetpoint2PhaseRange(const Setpoint& setpoint1,
                                                                            const Setpoint& setpoint2,
                                                                            double transitionTime) const
  {
    return computeSetpoint1PhaseRange(setpoint2, setpoint1, transitionTime);
  }

} // namespace llrf
