// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "OperatorMetadata.h"

#include <cstddef>
#include <string>
#include <typeindex>
#include <vector>

namespace tessavo {

  /** A variable of the application as the control system sees it: what its record is made from. */
  struct ProcessVariableDescription {
    /** What the variable is to the board. */
    enum class Role {
      plain,
      board,       ///< of the board (its status message, ...)
      boardStatus, ///< the board's status: 0 it works, 1 it does not
      onBoard,     ///< written to the board: not valid while the board does not work
    };

    std::string path;          ///< "/cavity1/scale"
    std::type_index type;      ///< the element type: double, float, std::int32_t, std::string, ChimeraTK::Boolean, ...
    std::size_t elements;      ///< 1 for a scalar
    bool writeable;            ///< an input of the application, which the control system writes
    VariableMetadata metadata; ///< DESC, EGU, PREC, limits and alarms
    Role role{Role::plain};
  };

  /** The longest record name EPICS accepts (the NAME field holds 61 characters with the terminating zero). */
  constexpr std::size_t maximumRecordNameLength = 60;

  /** The most characters a text of the application carries, as a long string record (lsi, lso) holds them. */
  constexpr std::size_t maximumTextLength = 4095;

  /** The name of the function of the sub record that says whether the board holds the tables (see recordDatabase()). */
  inline constexpr const char* boardHoldsTablesFunction = "tessavoBoardHoldsTables";

  /** The records of the application's variables, and the names of those the server treats apart. */
  struct RecordDatabase {
    std::string text; ///< in EPICS's database format
    /** The application's inputs, which the settings restore: output records. */
    std::vector<std::string> inputs;
    /**
     * The application's outputs that wait for its first values: input records, but those of the board and those
     * without a value (void).
     */
    std::vector<std::string> outputs;
    /** The board's status and the sub record that follows it; empty without a board. */
    std::string boardStatus, boardHoldsTables;
    /** The records of the values on the board, which take the board's alarm. */
    std::vector<std::string> onBoard;
  };

  /**
   * The name of a variable's process variable: the prefix, then the path without its leading "/" and with ":" for every
   * other "/" ("LLRF:ROT:" and "/cavity1/scale/total" give "LLRF:ROT:cavity1:scale:total").
   */
  std::string processVariableName(const std::string& prefix, const std::string& path);

  /**
   * The text cut to at most `length` bytes: after the last whole word that fits, without the spaces and punctuation
   * that would end it; a single word longer than that is cut at a character boundary of UTF-8. Control characters
   * become spaces.
   */
  std::string fieldText(const std::string& text, std::size_t length);

  /**
   * A description of "whose: what" that fits into `length` bytes and tells the variables apart where a cut of its end
   * would not ("configuration CommonCalibration: first common scale" and "...: first common angle"): the words of
   * "whose" go from its start but its last, then what is left is cut as by fieldText().
   */
  std::string descriptionText(const std::string& description, std::size_t length);

  /**
   * The EPICS record database that serves the variables through ChimeraTK's device support ("@<applicationId>
   * <path>"), one record per variable, named by processVariableName().
   *
   * The application's inputs are output records that clients write (ao for floating point, longout or int64out for
   * integers, bo for booleans, lso for texts, aao for arrays); its outputs are input records processed at every new
   * value (I/O Intr), time-stamped with the time the application gave the value (but the board's, which the framework
   * gives the time of its last error also once the board works again: they take the time they arrive), that refuse
   * writes twice: DISP is set, and they are in the access security group READONLY.
   *
   * From the metadata: DESC (descriptionText(), 39 bytes: what a string of Channel Access holds, one less than DESC),
   * EGU (fieldText(), 15 bytes), PREC of floating-point values, HOPR/LOPR from the display limits, DRVH/DRVL of the
   * inputs from the drive limits, with an alarm (HIGH or LOW, MINOR) on a value beyond them, and HIHI (MAJOR) on a
   * value beyond alarmHigh. An input without drive limits has DRVL -inf and DRVH inf: it takes any value. The other
   * limits the metadata leaves out are left out, and so is an alarm on a limit's own value.
   *
   * A fault status (the board's, the settings') is an mbbi, "OK" (0) or "FAULT" (1, MAJOR), any other value INVALID.
   * The board's processes a sub record
   * beside it, "<status's parent>:holdsTables", 1 while the board works and 0 (INVALID, COMM) while it does not, whose
   * function boardHoldsTablesFunction gives the records of the variables on the board that alarm too; they take it at
   * every processing of theirs through their disable link (SDIS, MSS), which never disables them.
   *
   * \throws llrf::runtime_error for a record name longer than maximumRecordNameLength or with a character that EPICS
   *   does not allow in a record name, naming the process variable; and for a type that the device support cannot
   *   serve (arrays of 64-bit integers or of void)
   */
  RecordDatabase recordDatabase(const std::string& prefix, const std::string& applicationId,
                                const std::vector<ProcessVariableDescription>& variables);

} // namespace tessavo
