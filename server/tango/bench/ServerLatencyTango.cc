// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "ServerLatency.h"
#include "Statistics.h"
#include "TangoClient.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// tessavo-server-tango with cppTango's DeviceProxy, one per client, at tango://127.0.0.1:PORT/<device>#dbase=no: the
// example deployment, run as a user runs it for a first start, without a database. A notification is a change event,
// which the server pushes itself; its time is split at the time stamp the server gives it when it pushes it (the
// system clock, which server and client share on this machine).
//
// The clients take their samples in rounds of a few seconds, each with its own subscriptions: without a database,
// cppTango 9.3.4 publishes the server's heartbeat under a name that its clients do not subscribe to, so a client's
// event channel reports "Event channel is not responding anymore" 10 to 20 s after it was opened, and the client may
// crash when it then tries to reconnect. A channel lives while any of its subscriptions does, so all of a round's
// subscriptions end before the next round's begin.
//
// A read of a table that is being replaced could fail ("Data size ... exceeds given limit") while the adapter copied
// the table as its own thread swapped in the new one. Such reads are counted and repeated, and a read that shows the
// new first element but not the whole new table is counted too.

namespace bench::latency {

  namespace {

    using tangoClient::describe;
    using tangoClient::readTable;
    using tangoClient::translated;

    std::string attribute(unsigned int instance, const char* variable)
    {
      return "cavity" + std::to_string(instance + 1) + "_" + variable;
    }

    /** The cosine table of the angle at scale 1: element i has the phase i * 360° / length - angle. */
    std::vector<float> cosineTable(double angle, unsigned int length)
    {
      constexpr double pi = 3.141592653589793;
      std::vector<float> table(length);
      for(unsigned int i = 0; i < length; ++i) {
        table[i] = static_cast<float>(std::cos((i * (360.0 / length) - angle) * pi / 180));
      }
      return table;
    }

    /** Whether every element is the expected one, but for the rounding of the arithmetic. */
    bool same(const std::vector<float>& table, const std::vector<float>& expected)
    {
      return std::equal(table.begin(), table.end(), expected.begin(),
                        [](float a, float b) { return std::abs(a - b) < 1e-5F; });
    }

    /** The change events of one table, as cppTango's event thread delivers them. */
    class TableEvents : public Tango::CallBack {
     public:
      explicit TableEvents(unsigned int length) : _length(length) {}

      void push_event(Tango::EventData* event) override
      {
        const auto arrived = Clock::now();
        const auto arrivedWall = WallClock::now();
        std::vector<float> table;
        std::string error;
        if(event->err) {
          error = event->errors.length() > 0 ? event->errors[0].desc.in() : "an event with an error";
        } else {
          *event->attr_value >> table;
          if(table.size() != _length) {
            error = "an event carried " + std::to_string(table.size()) + " elements";
          }
        }
        std::lock_guard lock(_mutex);
        ++_count;
        if(!error.empty()) {
          _error = error;
        } else {
          const Tango::TimeVal& stamp = event->attr_value->get_date();
          _last = {
              table[0], arrived, arrivedWall,
              WallClock::time_point(std::chrono::seconds(stamp.tv_sec) + std::chrono::microseconds(stamp.tv_usec))};
        }
        _changed.notify_all();
      }

      /** An event's first element, when it arrived, and the time stamp the server gave it. */
      struct Arrival {
        float first{};
        Clock::time_point arrived;
        WallClock::time_point arrivedWall;
        WallClock::time_point stamped;
      };

      /** Waits for an event whose first element shows the change. */
      Arrival waitFor(const Change& change)
      {
        std::unique_lock lock(_mutex);
        if(!_changed.wait_until(lock, change.deadline,
                                [&] { return !_error.empty() || change.shownBy(_last.first); })) {
          throw std::runtime_error("no change event has carried the new table");
        }
        if(!_error.empty()) {
          throw std::runtime_error(_error);
        }
        return _last;
      }

      [[nodiscard]] unsigned int count()
      {
        std::lock_guard lock(_mutex);
        return _count;
      }

     private:
      unsigned int _length;
      std::mutex _mutex;
      std::condition_variable _changed;
      Arrival _last;
      unsigned int _count{};
      std::string _error;
    };

    /** A subscription to the change events of a table, ended before the proxy goes. */
    class Subscription {
     public:
      Subscription(Tango::DeviceProxy& proxy, const std::string& table, TableEvents& events)
          : _proxy(proxy), _id(translated([&] { return proxy.subscribe_event(table, Tango::CHANGE_EVENT, &events); }))
      {
      }
      ~Subscription()
      {
        try {
          _proxy.unsubscribe_event(_id);
        } catch(const Tango::DevFailed& failure) {
          std::cerr << program_invocation_short_name << ": unsubscribe: " << describe(failure) << std::endl;
        }
      }
      Subscription(const Subscription&) = delete;
      Subscription& operator=(const Subscription&) = delete;

     private:
      Tango::DeviceProxy& _proxy;
      int _id;
    };

    class TangoClient : public Client {
     public:
      explicit TangoClient(const ClientContext& context)
          : _length(context.deployment.options().tableLength), _angle(attribute(context.instance, "angle")),
            _cosine(attribute(context.instance, "cosineTable")),
            _subscribes(context.observation == Observation::notification), _figures(context.figures), _events(_length)
      {
        translated([&] { _proxy.emplace(TangoDeployment::of(context.deployment).url().c_str()); });
      }

      void beginRound() override
      {
        if(_subscribes) {
          _subscription.emplace(*_proxy, _cosine, _events);
        }
      }

      void beginMeasuring() override
      {
        _measuring = true;
        _eventsBefore = _events.count();
      }

      void endRound() override
      {
        _figures.counts["events"] += _events.count() - _eventsBefore;
        _measuring = false;
        _subscription.reset();
      }

      void write(double angle) override
      {
        translated([&] {
          Tango::DeviceAttribute value(_angle.c_str(), angle);
          _proxy->write_attribute(value);
        });
      }

      bool readShows(const Change& change) override
      {
        std::vector<float> table;
        try {
          table = readTable(*_proxy, _cosine, _length);
        } catch(const Tango::DevFailed& failure) {
          if(!tangoClient::isTorn(failure)) {
            throw std::runtime_error(describe(failure));
          }
          ++_figures.counts["failed_reads"];
          return false;
        }
        if(!change.shownBy(table[0])) {
          return false;
        }
        _shown = std::move(table);
        return true;
      }

      void afterSample(const Change& change) override
      {
        if(_shown.empty()) {
          return;
        }
        auto expected = _expected.find(change.angle);
        if(expected == _expected.end()) {
          expected = _expected.emplace(change.angle, cosineTable(change.angle, _length)).first;
        }
        if(!same(_shown, expected->second)) {
          ++_figures.counts["mixed_tables"];
        }
        _shown.clear();
      }

      Clock::time_point notified(const Change& change) override
      {
        const TableEvents::Arrival event = _events.waitFor(change);
        if(_measuring) {
          _figures.times["pushed"].push_back(ms(event.stamped - change.startWall));
          _figures.times["carried"].push_back(ms(event.arrivedWall - event.stamped));
        }
        return event.arrived;
      }

     private:
      // cppTango's client needs the calling thread to be known to omniORB's threads, as long as it uses the proxy.
      omni_thread::ensure_self _tangoThread;
      unsigned int _length;
      std::string _angle;
      std::string _cosine;
      bool _subscribes;
      Figures& _figures;
      TableEvents _events;
      std::optional<Tango::DeviceProxy> _proxy;
      std::optional<Subscription> _subscription;
      bool _measuring{false};
      unsigned int _eventsBefore{};
      std::vector<float> _shown;                      ///< the table that a read has shown the change in
      std::map<double, std::vector<float>> _expected; ///< the cosine tables by angle
    };

    ControlSystemCases tangoCases()
    {
      Protocol tango{
          .name = "tango", .cases = {.notification = "changeEvent"}, .warmUpSamples = 1, .samplesPerRound = 40};
      tango.connect = [](const ClientContext& context) { return std::make_unique<TangoClient>(context); };
      tango.report = [](benchmark::State& state, Observation observation, const Figures& figures, std::size_t samples) {
        if(observation == Observation::read) {
          state.counters["failed_reads"] = figures.count("failed_reads");
          state.counters["mixed_tables"] = figures.count("mixed_tables");
        }
        if(observation == Observation::notification) {
          state.counters["pushed_ms"] = figures.median("pushed");
          state.counters["carried_ms"] = figures.median("carried");
          state.counters["carried_p99_ms"] = figures.quantile("carried", 0.99);
          state.counters["events_per_write"] = figures.count("events") / static_cast<double>(samples);
        }
      };
      // cppTango's client threads end with the control system's closeClients().
      return {{{"", false, true, {}}}, {tango}};
    }

    const CasesRegistrar registrar("tango", tangoCases);

  } // namespace

} // namespace bench::latency
