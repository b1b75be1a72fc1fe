// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "Report.h"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tessavo {

  /** Configuration and inputs of the llrf::RotationParameter instances to run. */
  struct TablesRequest {
    unsigned int tableLength = 0;
    double phaseStep = 0.0;  ///< degrees
    double sineFactor = 1.0; ///< sine table only
    unsigned int instances = 1;
    std::vector<double> scales; ///< one for all instances, or one per instance
    std::vector<double> angles; ///< degrees; one for all instances, or one per instance
    std::optional<double> commonScale;
    std::optional<double> commonAngle; ///< degrees

    /** Common calibration is used when asked for or when several instances run. */
    [[nodiscard]] bool useCommonCalibration() const { return commonScale || commonAngle || instances > 1; }
  };

  /** What one instance published, as read back from the control-system side. */
  struct InstanceTables {
    std::string name;
    double scale; ///< the instance's own input, as sent
    double angle;
    double scaleTotal;
    double angleTotal;
    std::string errorMessage;
    std::vector<float> cosineTable;
    std::vector<float> sineTable;
  };

  /**
   * Runs the instances, sharing common calibration when it is used, inside an application driven by the framework's
   * test facility, and returns what they published after their first pass. Framework errors pass through.
   */
  std::vector<InstanceTables> runTables(const TablesRequest& request);

  /** Prints the common calibration (when used) and each instance's totals, errorMessage and tables. */
  void printTables(std::ostream& out, Format format, const TablesRequest& request,
                   const std::vector<InstanceTables>& tables);

} // namespace tessavo
