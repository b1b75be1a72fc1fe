// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tessavo {

  /** One rotation of a deployment: a module below "Rotations" of the server's configuration, with its two registers. */
  struct DeploymentRotation {
    std::string name;
    unsigned int tableLength = 0;
    double phaseStep = 0.0; ///< degrees
    double sineFactor = 1.0;
    bool useCommonCalibration = true;
    double initialScale = 1.0;
    double initialAngle = 0.0; ///< degrees
  };

  /**
   * Reads a list of rotations, one per line: "name,tableLength,phaseStep,sineFactor" and optionally
   * ",useCommonCalibration" (true, false, 1 or 0; default true), ",initialScale" (default 1) and ",initialAngle"
   * (default 0). Blank lines and lines starting with '#' are skipped.
   *
   * \throws std::invalid_argument naming the file, the line and what is wrong with it
   */
  std::vector<DeploymentRotation> readRotationList(const std::filesystem::path& file);

  /**
   * Writes the deployment directory `target`, which must not exist or be empty: a copy of the deployment `example`
   * (the server's example, or one of the operator's own in the same layout) with its "Rotations" module holding
   * `rotations` and its register map ("board.map") and logical name map ("board.xlmap") made for them: two registers
   * per rotation, the cosine and the sine table, one after the other, in the fixed-point format of the example's first
   * register and on the example's target device. Every other file of the example is copied unchanged.
   *
   * \throws std::invalid_argument for rotations that no server runs (no rotation, a name of other characters than
   *   letters, digits and underscores, two names of the same register, a table length of 0, numbers that are not
   *   finite, a scale that is not positive), or an example without those files
   * \throws std::runtime_error when the directory cannot be written
   */
  void writeDeployment(const std::filesystem::path& example, const std::vector<DeploymentRotation>& rotations,
                       const std::filesystem::path& target);

} // namespace tessavo
