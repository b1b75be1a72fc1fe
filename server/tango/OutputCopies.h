// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "DeviceState.h"
#include "OperatorMetadata.h"
#include "OutputCopy.h"
#include "ServedAttributes.h"
#include "ServerStart.h"

#include <ChimeraTK/ApplicationCore/Application.h>
#include <ChimeraTK/ControlSystemAdapter/ControlSystemPVManager.h>

#include <tango/tango.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessavo {

  class ArchivePeriods;
  class DeviceEvents;

  /**
   * A copy of each output of the application, from which the Tango device answers the reads of its outputs and pushes
   * their change and archive events, with the value's time and a quality; and the device's State and Status, which
   * follow the board.
   *
   * The adapter's own attributes copy their process variable while the adapter's updater thread swaps its buffers
   * without a lock, which hands clients torn values and crashes the server under many readers. Here each output is
   * followed by an input of an application module of this class's, a consumer of its own beside the adapter's, and a
   * new value replaces the copy under a lock that the reads take too. Which outputs the device serves is the control
   * system's PV manager's to say (serve()); every one of them must have its copy.
   *
   * The copies are spread over modules of a few hundred each: the framework's checks of each connection, and its
   * removal of each input, take time in proportion to the inputs of the input's module.
   *
   * Qualities: the tables and totals are ATTR_INVALID while the board is not functional (or where the framework marks
   * a value invalid), a value at or beyond its attribute's max_alarm is ATTR_ALARM, every other ATTR_VALID. The State
   * and Status follow the copies (DeviceState).
   */
  class OutputCopies {
   public:
    /**
     * Follows every output of the modules that `application` holds so far; `metadata` names the fault statuses and
     * `boardAlias` the configuration's board, which decide the State. Pushes the events of the served outputs with
     * `events`, and their periodic archive events with `periods`.
     */
    OutputCopies(ChimeraTK::Application* application, DeviceEvents& events, ArchivePeriods& periods,
                 const std::map<std::string, VariableMetadata>& metadata, std::optional<std::string> boardAlias);
    ~OutputCopies();
    OutputCopies(const OutputCopies&) = delete;
    OutputCopies& operator=(const OutputCopies&) = delete;

    /** An application module that follows some of the outputs. */
    class Module;

    /**
     * Serves the outputs of the control system's PV manager, every variable it holds that is not writeable, from their
     * copies: to be called once the application is initialised, before it runs.
     *
     * \throws ChimeraTK::logic_error for an output of the PV manager that has no copy
     */
    void serve(const ChimeraTK::ControlSystemPVManager& manager);

    /**
     * Has Tango read the served outputs' attributes of `device` from the copies: replaces the adapter's attributes of
     * its class by attributes of the same name, type, format, length and write type. To be called before the device
     * serves, with its monitor taken.
     *
     * \throws Tango::DevFailed if the device lacks one of the served outputs' attributes
     */
    void serveReads(Tango::DeviceImpl& device);

    /**
     * How far the outputs' first values have come, which the application computes once it runs, and whether the
     * board's status says how the first attempt to open it went; for ServerStart::waitForFirstValues().
     */
    FirstValues firstValues();

    /**
     * Sets the device's State and Status from the copies and pushes the change and archive events of the outputs and
     * of State and Status once the device's events start. To be called with the device's monitor taken, right before
     * the device serves.
     */
    void startEvents(Tango::DeviceImpl& device);

   private:
    friend class Module;

    /**
     * Notes what a new value of a copy changes beside its own attribute: the board's state, which the tables' and
     * totals' qualities follow (they are added to `alsoPush`), and the alarm of a value. Returns whether the State or
     * Status changed. To be called with the device's monitor and the values' lock taken.
     */
    bool changed(OutputCopy& copy, std::vector<OutputCopy*>& alsoPush);
    /** The quality of a copy's value; to be called with the values' lock taken. */
    [[nodiscard]] Tango::AttrQuality quality(const OutputCopy& copy) const;
    /**
     * Sets the State and Status and pushes their change and archive events; to be called with the device's monitor
     * taken and the values' lock not: Tango reads the attributes with alarms for the State.
     */
    void pushState(Tango::DeviceImpl& device);

    std::vector<std::unique_ptr<Module>> _modules;
    std::vector<std::unique_ptr<OutputCopy>> _copies;
    std::unordered_map<std::string, OutputCopy*> _byPath;
    std::vector<OutputCopy*> _served;
    DeviceEvents& _events;
    ArchivePeriods& _periods;
    std::unique_ptr<DeviceState> _state;
    /** The copies whose quality follows the board: the tables and totals. */
    std::vector<OutputCopy*> _followBoard;
    /** Taken while a copy changes or is read; after the device's monitor where both are taken. */
    std::mutex _values;
    ServedAttributes _servedAttributes;
    std::mutex _startMutex;
    std::size_t _copiesWaitedFor{0};
    std::size_t _copiesWithValues{0};
    /** The board's statuses after the first, which says that it is being opened. */
    std::size_t _boardStatusUpdates{0};
  };

} // namespace tessavo
