// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "ServerConfiguration.h"

#include <filesystem>
#include <vector>

namespace tessavo {

  /**
   * Reads a list of rotations, one per line: the name, then the entries of a rotation instance of the server's
   * configuration in their order, "tableLength,phaseStep,sineFactor" and optionally ",useCommonCalibration"
   * (default true), ",initialScale" (default 1) and ",initialAngle" (default 0). Numbers are written as the tool reads
   * them elsewhere (a leading '+' and any exponent included); blank lines and lines starting with '#' are skipped.
   *
   * \throws std::invalid_argument naming the file, the line and what is wrong with it, also two rotations whose
   *   registers would have the same names
   */
  std::vector<RotationConfiguration> readRotationList(const std::filesystem::path& file);

  /**
   * Writes the deployment directory `target`, which must not exist or be empty: a copy of the deployment `example`
   * (the server's example, or one of the operator's own in the same layout) with its "Rotations" module holding
   * `rotations` and its register map ("board.map") and logical name map ("board.xlmap") made for them: two registers
   * per rotation, the cosine and the sine table, one after the other, in the fixed-point format of the example's first
   * register and on the example's target device. Every other file of the example is copied unchanged.
   *
   * \throws std::invalid_argument for rotations that no server runs (no rotation, a name of other characters than
   *   letters, digits and underscores, two names of the same register, or an entry the server refuses), or an example
   *   without those files, and for a `target` that exists and is not empty
   * \throws std::runtime_error when the directory cannot be written
   */
  void writeDeployment(const std::filesystem::path& example, const std::vector<RotationConfiguration>& rotations,
                       const std::filesystem::path& target);

} // namespace tessavo
