// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <tango/tango.h>

#include <functional>
#include <mutex>
#include <string>

namespace tessavo {

  /**
   * Pushes the Tango events of the device (change and archive events of its attributes, State and Status), each from
   * the thread that sees what it tells: ChimeraTK's Tango adapter pushes none, and Tango's own detection needs
   * polling, which needs a database; these need none.
   */
  class DeviceEvents {
   public:
    /** Pushes from now on: to be called once the device exists, right before it serves. */
    void start(Tango::DeviceImpl& device);

    /**
     * Calls `push` with the device, under the device's monitor and, where given, the lock `values` of the values, once
     * the events have started and until they stop; says why where Tango refuses it (once for the same reason). Under a
     * heavy load of requests Tango may give up waiting for the device's monitor: the event is pushed once it is had.
     * `what` names the event in a message. Not to be called with the device's monitor taken: a request's own thread
     * pushes directly.
     */
    void push(const std::string& what, const std::function<void(Tango::DeviceImpl&)>& push, std::mutex* values);

    /** Pushes no more events: to be called before Tango deletes the device, at the stop. Waits for a push under way. */
    void stop();

   private:
    Tango::DeviceImpl* _device{nullptr};
    std::mutex _pushing;
    bool _stopped{false};
    std::string _failure;
  };

} // namespace tessavo
