// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <span>

namespace llrf {

  /**
   * Fills the cosine table (real part) and the sine table (imaginary part) of a rotation, as llrf::RotationParameter
   * publishes them.
   *
   * For i = 0 … n − 1, with φ = (((i × phaseStep) − angle) × π) ÷ 180 evaluated in that order (π =
   * 3.141592653589793, no wrapping of the phase) and sin φ and cos φ from one call of the C library's sincos:
   *   cosineTable[i] = float(scale × cos φ),  sineTable[i] = float((sineFactor × scale) × sin φ),
   * each product formed in double and rounded to float once. The results are defined to the bit; near-zero elements
   * stay tiny values, products beyond the float range become ±infinity, and NaN or infinite arguments give NaN or
   * infinite elements. Allocates nothing and may be called from any thread.
   *
   * Where the CPU allows, sin and cos are evaluated on vectors with SLEEF, and an element is kept only where it
   * provably rounds to the same float as with the C library's sincos; the others are computed by the scalar loop.
   * docs/rotation-tables.md gives the argument.
   *
   * \param phaseStep phase advance from one element to the next, in degrees
   * \param sineFactor extra factor of the sine table only
   * \param scale combined scale, a factor of both tables
   * \param angle combined angle in degrees, subtracted from the phase of every element
   * \param cosineTable receives the n cosine elements
   * \param sineTable receives the n sine elements
   * \throws llrf::logic_error "Rotation table parameters out of range: 'cosineTable' and 'sineTable' must have the
   *   same length" when the two tables differ in length; nothing is written then.
   */
  void computeRotationTables(double phaseStep, double sineFactor, double scale, double angle,
                             std::span<float> cosineTable, std::span<float> sineTable);

} // namespace llrf
