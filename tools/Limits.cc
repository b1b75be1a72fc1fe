// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "Limits.h"

#include <cmath>

namespace tessavo {

  // Asks a limits object for the admissible amplitude or phase range of one of two setpoints and
  // prints it, or a transition time, as text, CSV or JSON. A question goes through computeRange to
  // become an answer, and printRange needs both, since the answer holds only the two bounds. NaN
  // in either bound means that nothing is admissible. Phase bounds are in degrees and may wrap
  // through 180.
  bool RangeAnswer::admissible() const
  {
    return !std::isnan(lower) && !std::isnan(upper);
  }

  // Only the exact bounds -180 and 180 count as the whole circle; a NaN bound compares false.
  bool RangeAnswer::everyPhase() const
  {
    return lower == -180.0 && upper == 180.0;
  }

  RangeAnswer computeRange(const RangeQuestion& q)
  {
    const auto& limits = q.limits;
    std::tuple<double, double> range;
    if(q.quantity == Quantity::amplitude) {
      // ofSecond only selects the function; first and second are passed in the same order to each.
      range = q.ofSecond ? limits.computeSetpoint2AmplitudeRange(q.first, q.second, q.transitionTime)
                         : limits.computeSetpoint1AmplitudeRange(q.first, q.second, q.transitionTime);
    } else {
      range = q.ofSecond ? limits.computeSetpoint2PhaseRange(q.first, q.second, q.transitionTime)
                         : limits.computeSetpoint1PhaseRange(q.first, q.second, q.transitionTime);
    }
    return {std::get<0>(range), std::get<1>(range)};
  }

  void printTime(std::ostream& out, Format format, double time)
  {
    switch(format) {
    case Format::text:
      out << "transition time: " << textNumber(time) << '\n';
      break;
    case Format::csv:
      out << "time\n" << exactNumber(time) << '\n';
      break;
    case Format::json:
      out << "{\"time\": " << jsonNumber(time) << "}\n";
      break;
    }
  }

  void printRange(std::ostream& out, Format format, const RangeQuestion& q, const RangeAnswer& a)
  {
    const bool amplitude = q.quantity == Quantity::amplitude;
    const char* lowerName = amplitude ? "lower" : "start";
    const char* upperName = amplitude ? "upper" : "end";
    switch(format) {
    case Format::text: {
      // The amplitude range holds at the subject's phase, the phase range at its amplitude.
      const std::string quantity = amplitude ? "amplitude" : "phase";
      const std::string where = amplitude ? " at phase " + textNumber(q.subject().phase)
                                          : " at amplitude " + textNumber(q.subject().amplitude);
      const std::string setpoint = std::string("the ") + q.subjectName() + " setpoint" + where;
      // Tested first, because NaN bounds would otherwise fall through to the last branch and be
      // printed as a range.
      if(!a.admissible()) {
        out << "no admissible " << quantity << " for " << setpoint << '\n';
      } else if(!amplitude && a.everyPhase()) {
        out << "every phase is admissible for " << setpoint << '\n';
      } else {
        out << quantity << " range of " << setpoint << ": " << textNumber(a.lower) << " to " << textNumber(a.upper);
        if(!amplitude) {
          // A start above the end means a range through 180: 170 to -170 covers 20 degrees, not
          // 340.
          out << (a.lower > a.upper ? " degrees (increasing phase, through 180)" : " degrees");
        }
        out << '\n';
      }
      break;
    }
    case Format::csv:
      out << "setpoint," << lowerName << ',' << upperName << '\n'
          << q.subjectName() << ',' << exactNumber(a.lower) << ',' << exactNumber(a.upper) << '\n';
      break;
    case Format::json:
      out << "{\"setpoint\": \"" << q.subjectName() << "\", \"" << lowerName << "\": " << jsonNumber(a.lower) << ", \""
          << upperName << "\": " << jsonNumber(a.upper) << ", \"admissible\": " << (a.admissible() ? "true" : "false");
      // The full circle has a meaning for phases only, so amplitude output has no such key.
      if(!amplitude) {
        out << ", \"everyPhase\": " << (a.everyPhase() ? "true" : "false");
      }
      out << "}\n";
      break;
    }
  }

} // namespace tessavo
