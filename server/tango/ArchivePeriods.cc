// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "ArchivePeriods.h"

#include "DeviceEvents.h"

#include <sys/time.h>

#include <algorithm>
#include <climits>
#include <optional>

namespace tessavo {

  namespace {

    /** The longest wait between two looks at the periods. */
    constexpr std::chrono::milliseconds longestWait{1000};

    /**
     * Tango's archive period of an attribute and the time of its last periodic archive event, which Tango keeps
     * protected: it decides whether a pushed value is a periodic event from them.
     */
    struct ArchiveTimes : Tango::Attribute {
      static constexpr int Tango::Attribute::*period = &ArchiveTimes::archive_period;
      static constexpr double Tango::Attribute::*lastPeriodic = &ArchiveTimes::archive_last_periodic;
    };

    /** The wall clock in milliseconds, as Tango keeps the times of its periodic events. */
    double milliseconds(const timeval& time)
    {
      return static_cast<double>(time.tv_sec) * 1000.0 + static_cast<double>(time.tv_usec) / 1000.0;
    }

  } // namespace

  ArchivePeriods::~ArchivePeriods()
  {
    stop();
  }

  void ArchivePeriods::follow(Tango::Attribute& attribute, Push push, std::mutex* values)
  {
    // The first periodic event a period after the start, as with Tango's polling; Tango would take the first value
    // pushed for one.
    timeval now{};
    gettimeofday(&now, nullptr);
    attribute.*ArchiveTimes::lastPeriodic = milliseconds(now);
    _followed.push_back({&attribute, std::move(push), values});
  }

  void ArchivePeriods::start()
  {
    _thread = std::thread([this] { run(); });
  }

  void ArchivePeriods::stop()
  {
    {
      std::lock_guard lock(_mutex);
      _stopped = true;
    }
    _stopping.notify_all();
    if(_thread.joinable()) {
      _thread.join();
    }
  }

  void ArchivePeriods::run()
  {
    // Tango's monitors need the calling thread to be known to omniORB's threads.
    omni_thread::ensure_self tangoThread;
    std::unique_lock lock(_mutex);
    while(!_stopped) {
      lock.unlock();
      auto wait = longestWait;
      _events.push(
          "the periodic archive events", [&](Tango::DeviceImpl& device) { wait = pushDue(device); }, nullptr);
      lock.lock();
      _stopping.wait_for(lock, wait, [this] { return _stopped; });
    }
  }

  std::chrono::milliseconds ArchivePeriods::pushDue(Tango::DeviceImpl& device)
  {
    timeval now{};
    gettimeofday(&now, nullptr);
    const double nowMs = milliseconds(now);
    double next = nowMs + static_cast<double>(longestWait.count());
    std::optional<Tango::DevFailed> failure;
    for(auto& followed : _followed) {
      auto& attribute = *followed.attribute;
      const int period = attribute.*ArchiveTimes::period;
      if(period <= 0 || period == INT_MAX || !attribute.archive_event_subscribed()) {
        continue;
      }
      double due = attribute.*ArchiveTimes::lastPeriodic + period;
      if(due <= nowMs) {
        try {
          std::optional<std::lock_guard<std::mutex>> values;
          if(followed.values != nullptr) {
            values.emplace(*followed.values);
          }
          followed.push(device, now);
        } catch(const Tango::DevFailed& e) {
          if(!failure) {
            failure = e;
          }
        }
        // Where Tango did not take it as periodic, the next one is due a period later.
        due = std::max(attribute.*ArchiveTimes::lastPeriodic, nowMs) + period;
      }
      next = std::min(next, due);
    }
    if(failure) {
      throw *failure;
    }
    return std::chrono::milliseconds(std::max<long long>(1, static_cast<long long>(next - nowMs)));
  }

} // namespace tessavo
