// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "OperatorMetadata.h"
#include "OutputCopy.h"

#include <tango/tango.h>

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessavo {

  /**
   * The device's State and Status, from the copies of the application's fault statuses (the board's, the settings';
   * VariableMetadata::fault) and of its values in alarm: FAULT while a fault status is 1, ALARM while a value is
   * at or beyond its attribute's max_alarm, ON otherwise. The Status names the board, says what does not work and why,
   * or which values are in alarm. To be used with the lock of the copies' values taken.
   */
  class DeviceState {
   public:
    /**
     * Follows the fault statuses that `metadata` names, and their messages, among the copies by path; `boardAlias`
     * names the configuration's board.
     */
    DeviceState(const std::map<std::string, VariableMetadata>& metadata,
                const std::unordered_map<std::string, OutputCopy*>& copies, std::optional<std::string> boardAlias);

    /** Whether the board works, as its status says; true without a board. Until its first status, it does not. */
    [[nodiscard]] bool boardFunctional() const { return _boardFunctional; }

    /** The board's status, where there is a board. */
    [[nodiscard]] const OutputCopy* boardStatus() const { return _board ? _board->status : nullptr; }

    /**
     * Notes a new value of a copy that the device serves, once its change events are pushed; returns whether the
     * State or Status changes, and sets `boardChanged` where the board starts or stops working.
     */
    bool changed(OutputCopy& copy, bool& boardChanged);

    /** Takes the state of the copies from scratch, before the change events start. */
    void reset(const std::vector<OutputCopy*>& served);

    /** The State and Status of the copies. */
    [[nodiscard]] std::pair<Tango::DevState, std::string> state(const std::vector<OutputCopy*>& served) const;

    /**
     * Gives the device's State and Status attributes their descriptions, which Tango leaves at "No description". To be
     * called before the device serves, with its monitor taken.
     */
    static void describe(Tango::DeviceImpl& device);

   private:
    /** A status of two states and its message: 0 it works, 1 it does not. */
    struct FaultStatus {
      OutputCopy* status;
      OutputCopy* message;
      std::string fault; ///< what it means, as VariableMetadata::fault
      [[nodiscard]] bool faulty() const;
    };

    std::optional<FaultStatus> _board;
    std::vector<FaultStatus> _others;
    const std::optional<std::string> _boardAlias;
    bool _boardFunctional{true};
    std::size_t _inAlarm{0};
  };

} // namespace tessavo
