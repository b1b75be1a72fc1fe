// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "Limits.h"
#include "Tables.h"

#include <string>
#include <vector>

namespace tessavo {

  /**
   * The complex plane of a range question: both setpoints, the disc reachable from the fixed one, the line (amplitude
   * range) or circle (phase range) on which the asked setpoint may move, and the admissible segment or arc, which
   * carries the id "admissible". Throws std::runtime_error when the values are too large to draw.
   */
  std::string rangeSvg(const RangeQuestion& question, const RangeAnswer& answer);

  /** One chart per instance: both tables against the element index, each series with the id "<table>-<instance>". */
  std::string tablesSvg(const std::vector<InstanceTables>& tables);

  /** Writes text to a file, replacing it. Throws std::runtime_error naming the file when that fails. */
  void writeFile(const std::string& path, const std::string& content);

} // namespace tessavo
