// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "Report.h"

#include "llrf/MultiFlattopLimits.h"

#include <ostream>

namespace tessavo {

  /** Which range a question asks for. */
  enum class Quantity { amplitude, phase };

  /** An admissible range of one setpoint, asked of llrf::MultiFlattopLimits. */
  struct RangeQuestion {
    Quantity quantity;
    llrf::MultiFlattopLimits limits;
    double transitionTime;
    llrf::Setpoint first;
    llrf::Setpoint second;
    bool ofSecond; ///< the range of the second setpoint, with the first one fixed; else the other way round

    /** The setpoint whose range is asked for. */
    [[nodiscard]] const llrf::Setpoint& subject() const { return ofSecond ? second : first; }
    /** The setpoint that stays fixed; the reachable disc is centred on it. */
    [[nodiscard]] const llrf::Setpoint& other() const { return ofSecond ? first : second; }
    /** "first" or "second", naming subject(). */
    [[nodiscard]] const char* subjectName() const { return ofSecond ? "second" : "first"; }
    [[nodiscard]] const char* otherName() const { return ofSecond ? "first" : "second"; }
  };

  /** The library's answer: the two bounds, or the two ends of the admissible arc in degrees. */
  struct RangeAnswer {
    double lower;
    double upper;

    /** False for the library's (NaN, NaN): nothing is admissible. */
    [[nodiscard]] bool admissible() const;
    /** True for the library's whole-circle phase range (-180, 180). */
    [[nodiscard]] bool everyPhase() const;
  };

  /** Asks the library. Throws llrf::logic_error when the radius is not positive. */
  RangeAnswer computeRange(const RangeQuestion& question);

  /** Prints the transition time. */
  void printTime(std::ostream& out, Format format, double time);

  /** Prints a range: two numbers, or a "no admissible ..." or "every phase ..." line. */
  void printRange(std::ostream& out, Format format, const RangeQuestion& question, const RangeAnswer& answer);

} // namespace tessavo
