// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <tango/tango.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tessavo {

  /**
   * Pushes the Tango change events of the device's outputs, one whenever an output gets a new value. ChimeraTK's Tango
   * adapter pushes none, and Tango's own change detection needs polling, which needs a database; these need none.
   */
  class ChangeEvents {
   public:
    explicit ChangeEvents(std::string deviceName);

    /**
     * Marks the attributes of the device as having their change events pushed by the server: to be called on the
     * thread that pushes them, once the device exists. Returns false, after saying why, where the device is not there.
     */
    bool start(const std::vector<std::string>& attributes);

    /**
     * Pushes the change event of the attribute's new value: calls `push` with the device, under the device's monitor
     * and the lock `values` of the value, and says why where Tango refuses it (once for the same reason). Under a heavy
     * load of requests Tango may give up waiting for the device's monitor: the event is pushed once it is had.
     */
    void push(const std::string& attribute, const std::function<void(Tango::DeviceImpl&)>& push, std::mutex& values);

    /** Pushes no more events: to be called before Tango deletes the device, at the stop. Waits for a push under way. */
    void stop();

   private:
    const std::string _deviceName;
    Tango::DeviceImpl* _device{nullptr};
    std::mutex _pushing;
    bool _stopped{false};
    std::string _failure;
  };

} // namespace tessavo
