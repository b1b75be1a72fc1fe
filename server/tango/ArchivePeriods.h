// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <tango/tango.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tessavo {

  class DeviceEvents;

  /**
   * The periodic archive events of the device's attributes (their archive_period): Tango sends them only when a value
   * is pushed, and the values of a rotation change only when it is set, so this pushes the value in force of each
   * attribute that a client subscribes to once its archive_period has passed since Tango's last periodic archive
   * event of it. It looks at the periods at least once a second, so that a period that a client changes takes effect
   * within a second.
   */
  class ArchivePeriods {
   public:
    explicit ArchivePeriods(DeviceEvents& events) : _events(events) {}
    ~ArchivePeriods();
    ArchivePeriods(const ArchivePeriods&) = delete;
    ArchivePeriods& operator=(const ArchivePeriods&) = delete;

    /** A push of an attribute's value in force as an archive event with the time given. */
    using Push = std::function<void(Tango::DeviceImpl&, timeval)>;

    /**
     * Pushes the periodic archive events of `attribute` with `push`, under the lock `values` (where given) and the
     * device's monitor. To be called before start(), with the device's monitor taken.
     */
    void follow(Tango::Attribute& attribute, Push push, std::mutex* values);

    /** Starts pushing, through the device's events (which push once they have started). */
    void start();

    /** Pushes no more; waits for a push under way. */
    void stop();

   private:
    struct Followed {
      Tango::Attribute* attribute;
      Push push;
      std::mutex* values;
    };

    void run();
    /** Pushes what is due; returns how long until the next is due. */
    std::chrono::milliseconds pushDue(Tango::DeviceImpl& device);

    DeviceEvents& _events;
    std::vector<Followed> _followed;
    std::mutex _mutex;
    std::condition_variable _stopping;
    bool _stopped{false};
    std::thread _thread;
  };

} // namespace tessavo
