// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "ServerConfiguration.h"

#include <map>
#include <optional>
#include <string>

namespace tessavo {

  /**
   * What operators' tools show of one of the application's variables beside its value; each control system maps it
   * to its own fields (EPICS DESC, EGU, PREC, HOPR/LOPR, DRVH/DRVL, HIHI; Tango's description, unit, format, min and
   * max value and max alarm; OPC UA's Description and EngineeringUnits).
   */
  struct VariableMetadata {
    std::string description; ///< what it is and whose, apart from every other variable
    std::string unit;        ///< "deg" for every angle; empty where dimensionless
    unsigned int decimals{}; ///< digits after the decimal point that a display shows
    /** The range a display shows. */
    std::optional<double> displayLow, displayHigh;
    /** For inputs: the range that a client may write. */
    std::optional<double> driveLow, driveHigh;
    /** From here on up the value is in alarm: a combined scale whose tables the board does not hold. */
    std::optional<double> alarmHigh;
    /**
     * Of a status of two states, 0 fine and 1 a fault, which the control system shows as a fault of its own (the
     * board's "/Devices/<alias>/status", the settings' "/Settings/status"): what its fault means, in a sentence without
     * its end ("The settings are not on disk"); its message, why, is the variable of the same path with "_message".
     * Empty for every other variable.
     */
    std::string fault;
  };

  /**
   * The metadata of every variable of the application, by path ("/cavity1/scale", "/Devices/board/status",
   * "/Settings/status", "/Rotations/cavity1/tableLength"). The limits of the scales and tables come from the
   * configuration's maximumScale entries, where it has them.
   */
  std::map<std::string, VariableMetadata> operatorMetadata(const ServerConfiguration& configuration);

} // namespace tessavo
