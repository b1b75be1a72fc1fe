// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

// The ways in which llrf::computeRotationTables() can fill its tables: the scalar loop, and vector paths that use
// SLEEF's sincos where they can show that the result rounds to the same float as the C library's. The function picks
// the most preferred path that the CPU runs; tests run every one of them. docs/rotation-tables.md gives the argument.

#include <cstddef>
#include <span>

namespace llrf::detail {

  /** One call's arguments as the paths take them; sineAmplitude is sineFactor × scale. */
  struct RotationTableArguments {
    double phaseStep;
    double sineAmplitude;
    double scale;
    double angle;
    float* cosine;
    float* sine;
    std::size_t length;
  };

  /** The phase of element i in radians, ((i × phaseStep − angle) × π) ÷ 180 in exactly this order. */
  double rotationTablePhase(const RotationTableArguments& arguments, std::size_t i);

  /** Elements [begin, end) of both tables by the formula, with one sincos of the C library per element. */
  void rotationTablesScalar(const RotationTableArguments& arguments, std::size_t begin, std::size_t end);

  /**
   * The vector paths: both tables in full, the same bits as rotationTablesScalar(). Each returns the number of
   * elements whose vector result it could not vouch for and had the scalar loop recompute. Call only where the CPU has
   * the instructions (RotationTablesPath::runsHere): SSE2, and AVX2 with FMA.
   */
  std::size_t rotationTablesSse2(const RotationTableArguments& arguments);
  std::size_t rotationTablesAvx2(const RotationTableArguments& arguments);

  struct RotationTablesPath {
    const char* name;
    bool (*runsHere)();
    std::size_t (*compute)(const RotationTableArguments&);
  };

  /** The paths built into the library: the scalar loop first, then the vector paths from the least preferred on. */
  std::span<const RotationTablesPath> rotationTablesPaths();

} // namespace llrf::detail
