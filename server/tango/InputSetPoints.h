// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <ChimeraTK/ControlSystemAdapter/ControlSystemPVManager.h>

#include <tango/tango.h>

#include <sys/time.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessavo {

  class ArchivePeriods;
  class DeviceEvents;

  /**
   * The value in force of each input (the application's inputs are scalar doubles), which the device pushes as the
   * change and archive events of its attribute: the value a client writes, and for an input that is read and written
   * (a scale) also the value the application writes back in place of one it rejects, the last accepted one. A read of
   * such an input answers with that value as both the read value and the set point; Tango's set point would keep the
   * rejected one.
   */
  class InputSetPoints {
   public:
    InputSetPoints(DeviceEvents& events, ArchivePeriods& periods) : _events(events), _periods(periods) {}
    ~InputSetPoints();
    InputSetPoints(const InputSetPoints&) = delete;
    InputSetPoints& operator=(const InputSetPoints&) = delete;

    /**
     * Follows the PV manager's scalar double inputs, from their values now: to be called once they hold their first
     * values, before the application runs.
     */
    void follow(const ChimeraTK::ControlSystemPVManager& manager);

    /**
     * Replaces the adapter's attributes of the device's class for the inputs followed by attributes that read and
     * write as the adapter's and then take the value in force, and sets the set points to the values in force. To be
     * called before the device serves, with its monitor taken.
     */
    void serve(Tango::DeviceImpl& device);

    /**
     * Pushes the change and archive events of the inputs from now on, and their periodic archive events; to be called
     * right before the device serves, with its monitor taken.
     */
    void startEvents(Tango::DeviceImpl& device);

    /**
     * The application wrote `value` back to the input at `path`: it is in force. Called from the thread that reads
     * the values the application sends to the control system; does nothing for a path that serve() did not see.
     */
    void writtenBack(const std::string& path, double value);

    /** An input's value in force, and when it came. */
    struct Input {
      std::string attribute;
      double value{};
      timeval time{};
      /** The device's attribute, once its events are pushed. */
      Tango::Attribute* tango{nullptr};
    };

   private:
    /** Takes a client's write of `input`; in the request's thread, with the device's monitor taken. */
    void written(Tango::DeviceImpl& device, Input& input, double value);
    /** Pushes the change and archive events of the value in force; with the device's monitor and `_values` taken. */
    static void push(Tango::DeviceImpl& device, Input& input);

    DeviceEvents& _events;
    ArchivePeriods& _periods;
    /** The adapter's attributes that serve() replaced in the device's class, kept as the class held them. */
    std::vector<std::unique_ptr<Tango::Attr>> _adapterAttributes;
    /** Made by follow(), before the application can write back. */
    std::unordered_map<std::string, std::unique_ptr<Input>> _byPath;
    /** Taken while an input's value changes or is pushed; after the device's monitor where both are taken. */
    std::mutex _values;

    friend class ServedInput;
  };

} // namespace tessavo
