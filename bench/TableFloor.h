// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

namespace bench {

  /**
   * The floor of one table pass: the module's element arithmetic as a bare loop, one sincos per element, written
   * straight into two float arrays of `length` elements. Angles in degrees.
   *
   * Compiled in its own translation unit with the library's floating-point options, so that the compiler can neither
   * fold a benchmark's constants into it nor do other arithmetic than the module.
   */
  void tableFloor(float* sine, float* cosine, unsigned int length, double phaseStep, double sineFactor, double scale,
                  double angle);

} // namespace bench
