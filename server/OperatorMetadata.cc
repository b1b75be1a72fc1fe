// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "OperatorMetadata.h"

#include <algorithm>
#include <cmath>

namespace tessavo {

  namespace {

    // Enough to show a setting as it was typed: scales to a billionth, angles to a millionth of a degree; the tables'
    // floats hold about seven significant digits.
    constexpr unsigned int scaleDecimals = 9;
    constexpr unsigned int angleDecimals = 6;
    constexpr unsigned int tableDecimals = 6;

    // Leaves the ranges, the alarm limit and the fault text unset; callers add those that apply to
    // the returned value.
    VariableMetadata described(std::string description, std::string unit = "", unsigned int decimals = 0)
    {
      VariableMetadata m;
      m.description = std::move(description);
      m.unit = std::move(unit);
      m.decimals = decimals;
      return m;
    }

    /** A scale input or total: from 0 to the largest the board holds, with an alarm beyond (totals only). */
    VariableMetadata scaleMetadata(std::string description, const std::optional<double>& maximum, bool input)
    {
      VariableMetadata m = described(std::move(description), "", scaleDecimals);
      // Without a maximum the scale gets no range, write limit or alarm at all. With a maximum of
      // 1.5, an input shows 0 to 1.5 and may be written within the same range, while a total shows
      // 0 to 1.5 and is in alarm from 1.5 on.
      if(maximum) {
        m.displayLow = 0.0;
        m.displayHigh = *maximum;
        if(input) {
          m.driveLow = 0.0;
          m.driveHigh = *maximum;
        } else {
          m.alarmHigh = *maximum;
        }
      }
      return m;
    }

    /** An angle: any finite value may be written; combined, it is within (-180, 180]. */
    VariableMetadata angleMetadata(std::string description)
    {
      VariableMetadata m = described(std::move(description), "deg", angleDecimals);
      // A display range only: no drive limits are set, so an input of 270 is not held back by this
      // metadata.
      m.displayLow = -180.0;
      m.displayHigh = 180.0;
      return m;
    }

  } // namespace

  std::map<std::string, VariableMetadata> operatorMetadata(const ServerConfiguration& configuration)
  {
    std::map<std::string, VariableMetadata> metadata;
    bool common = false;
    for(const auto& r : configuration.rotations) {
      const std::string path = "/" + r.name + "/";
      const std::string whose = r.name + ": ";
      metadata[path + "scale"] = scaleMetadata(whose + "own calibration scale", r.maximumScale, true);
      metadata[path + "angle"] = angleMetadata(whose + "own calibration angle");
      metadata[path + "scale/total"] = scaleMetadata(
          whose + "combined scale" + (r.useCommonCalibration ? ", own x common" : ""), r.maximumScale, false);
      metadata[path + "angle/total"] =
          angleMetadata(whose + "combined angle" + (r.useCommonCalibration ? ", own + common" : ""));
      for(const auto& [table, what] :
          {std::pair{"cosineTable", "cosine table, real part"}, std::pair{"sineTable", "sine table, imaginary part"}}) {
        VariableMetadata m = described(whose + what, "", tableDecimals);
        if(r.maximumScale) {
          // The sine factor can stretch a table beyond the scale: a maximum of 2 with a factor of
          // -1.5 gives 2 x 1.5 = 3, so both tables show -3 to 3. With a factor of 0.5 the 1.0 wins
          // and the range stays -2 to 2.
          const double largest = *r.maximumScale * std::max(1.0, std::abs(r.sineFactor));
          m.displayLow = -largest;
          m.displayHigh = largest;
        }
        metadata[path + table] = m;
      }
      metadata[path + "errorMessage"] = described(whose + "why a setting was refused");
      // One rotation that uses the common calibration is enough for its two variables to be
      // described below; initialSettings() decides by the same rule.
      common = common || r.useCommonCalibration;
    }
    if(common) {
      const auto& maximum = configuration.commonCalibration.maximumScale;
      metadata["/Configuration/CommonCalibration/scale"] =
          scaleMetadata("common calibration scale, shared by all rotations", maximum, true);
      metadata["/Configuration/CommonCalibration/angle"] =
          angleMetadata("common calibration angle, shared by all rotations");
    }
    if(const auto& device = configuration.device) {
      const std::string path = "/Devices/" + device->alias + "/";
      const std::string whose = "board " + device->alias + ": ";
      metadata[path + "status"] = described(whose + "status, 0 ok, 1 fault");
      // Adds to the entry stored just before. The order matters: assigning described() replaces
      // the whole entry and would clear a fault text set earlier.
      metadata[path + "status"].fault = "The tables do not reach the board '" + device->alias + "', which does not work";
      metadata[path + "status_message"] = described(whose + "why it does not work");
      metadata[path + "deviceBecameFunctional"] = described(whose + "works again");
    }
    metadata["/Settings/status"] = described("settings: status, 0 on disk, 1 cannot be written");
    metadata["/Settings/status"].fault = "The settings are not on disk";
    metadata["/Settings/status_message"] = described("settings: why they cannot be written");
    // These are the entries of the configuration file that hold a value, under paths such as
    // "/Rotations/cavity1/phaseStep", apart from the settings under "/cavity1/". Only the unit
    // tells angles from the rest here, so an angle entry has to carry exactly "deg" to get its
    // decimals.
    for(const auto& entry : describeEntries(configuration)) {
      metadata[entry.path] =
          described(entry.description, entry.unit, entry.unit == "deg" ? angleDecimals : scaleDecimals);
    }
    return metadata;
  }

} // namespace tessavo
