// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <cstddef>
#include <string>
#include <typeindex>
#include <vector>

namespace tessavo {

  /** A variable of the application as the control system sees it: what its record is made from. */
  struct ProcessVariableDescription {
    std::string path;        ///< "/cavity1/scale"
    std::type_index type;    ///< the element type: double, float, std::int32_t, std::string, ChimeraTK::Boolean, ...
    std::size_t elements;    ///< 1 for a scalar
    bool writeable;          ///< an input of the application, which the control system writes
    std::string unit;        ///< becomes the record's EGU
    std::string description; ///< becomes the record's DESC
  };

  /** The longest record name EPICS accepts (the NAME field holds 61 characters with the terminating zero). */
  constexpr std::size_t maximumRecordNameLength = 60;

  /** The most characters a text of the application carries, as a long string record (lsi, lso) holds them. */
  constexpr std::size_t maximumTextLength = 4095;

  /**
   * The name of a variable's process variable: the prefix, then the path without its leading "/" and with ":" for every
   * other "/" ("LLRF:ROT:" and "/cavity1/scale/total" give "LLRF:ROT:cavity1:scale:total").
   */
  std::string processVariableName(const std::string& prefix, const std::string& path);

  /**
   * The EPICS record database that serves the variables through ChimeraTK's device support ("@<applicationId>
   * <path>"), one record per variable, named by processVariableName(). The application's inputs are output records
   * that clients write (ao for floating point, longout or int64out for integers, bo for booleans, lso for texts, aao
   * for arrays); its outputs are input records processed at every new value (I/O Intr) that refuse writes twice: DISP
   * is set, and they are in the access security group READONLY. Units and descriptions become EGU and DESC, cut to
   * 15 bytes (what EGU holds) and 39 bytes (what a string of Channel Access holds, one less than DESC) at a character
   * boundary of UTF-8; texts hold up to
   * maximumTextLength characters.
   *
   * \throws llrf::runtime_error for a record name longer than maximumRecordNameLength or with a character that EPICS
   *   does not allow in a record name, naming the process variable; and for a type that the device support cannot
   *   serve (arrays of 64-bit integers or of void)
   */
  std::string recordDatabase(const std::string& prefix, const std::string& applicationId,
                             const std::vector<ProcessVariableDescription>& variables);

} // namespace tessavo
