// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

namespace bench {

  /**
   * The floor of one table pass: the module's element arithmetic as a bare loop, one sincos per element, written
   * straight into two float arrays of `length` elements. Angles in degrees.
   *
   * Compiled in its own translation unit with the library's floating-point flags, so that the compiler can neither
   * specialise it for a benchmark's constants nor do different arithmetic than the module.
   */
  void tableFloor(float* sine, float* cosine, unsigned int length, double phaseStep, double sineFactor, double scale,
                  double angle);

} // namespace bench
