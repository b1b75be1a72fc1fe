// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "ServerDeployment.h"
#include "Statistics.h"

#include <ChimeraTK/OneDRegisterAccessor.h>

#include <benchmark/benchmark.h>
#include <tango/tango.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// How long a user of tessavo-server-tango waits, from a Tango client's write of a rotation's angle until the new tables
// can be seen: by a read, by a change event (which the server pushes itself), and on the board. The server runs as a
// user runs it for a first start: the example deployment in a temporary directory, without a database, its CORBA and
// event ports on 127.0.0.1. The client is cppTango's DeviceProxy at tango://127.0.0.1:PORT/<device>#dbase=no, and
// write and observation are timed in this process on one clock.
//
// As in benchServer.cc, which measures the same for OPC UA: each client owns one rotation ("cavity<k>") and writes its
// angle, alternating between two values so that every write changes the tables, after a random pause of up to 100 ms.
// A sample ends when the cosine table, which the module writes after the sine table, shows the new value. With 16
// clients, 16 operators each work on their own cavity at the same time.
//
// The clients take their samples in rounds of a few seconds, each with its own subscriptions: without a database,
// cppTango 9.3.4 publishes the server's heartbeat under a name that its clients do not subscribe to, so a client's
// event channel reports "Event channel is not responding anymore" 10 to 20 s after it was opened, and the client may
// crash when it then tries to reconnect. A channel lives while any of its subscriptions does, so all of a round's
// subscriptions end before the next round's begin.
//
// A read of a table that is being replaced now and then fails ("Data size ... exceeds given limit"): the adapter copies
// the table while its own thread swaps in the new one. Such reads are counted and repeated, and a read that shows the
// new first element but not the whole new table is counted too.
//
// To tell the costs apart, a change event's time is split at the time stamp the server gives it when it pushes it (the
// system clock, which server and client share on this machine), and two cases do part of the path alone: one read of
// the table (after a pause and back to back), and the board's two register writes of a pass from this process.

namespace {

  using Clock = std::chrono::steady_clock;
  using WallClock = std::chrono::system_clock;

  // Each round takes one sample to warm up, then samplesPerRound; a round takes 2 to 5 s.
  constexpr int roundsPerClient = 5;
  constexpr int samplesPerRound = 40;
  constexpr unsigned int instances = 16;
  constexpr auto sampleTimeout = std::chrono::seconds(10);
  constexpr auto boardPollInterval = std::chrono::microseconds(100);
  constexpr double userPauseMs = 100;
  constexpr double angles[2] = {30, 120};
  constexpr double pi = 3.141592653589793;

  /**
   * What a sample waits for after the write. Two take no write: a round trip is one read of the table, a board write
   * is what the module's pass does to the board, both tables written in this process, without Tango.
   */
  enum class Observation { read, changeEvent, board, roundTrip, boardWrite };

  /** One benchmark case. */
  struct Case {
    Observation observation;
    unsigned int tableLength;
    unsigned int clients;
    double maxPauseMs; ///< the longest random pause before a sample; 0 for samples back to back
  };

  std::string attribute(unsigned int instance, const char* variable)
  {
    return "cavity" + std::to_string(instance + 1) + "_" + variable;
  }

  std::string describe(const Tango::DevFailed& failure)
  {
    return failure.errors.length() > 0 ? std::string(failure.errors[0].reason.in()) + ": " + failure.errors[0].desc.in()
                                       : "DevFailed";
  }

  /** Reads the whole table, as a user reads it. */
  std::vector<float> readTable(Tango::DeviceProxy& proxy, const std::string& table, unsigned int length)
  {
    Tango::DeviceAttribute value = proxy.read_attribute(table.c_str());
    std::vector<float> elements;
    value >> elements;
    if(elements.size() != length) {
      throw std::runtime_error("a read of " + table + " gave " + std::to_string(elements.size()) + " elements");
    }
    return elements;
  }

  /**
   * The reason of the error that a read of a table gets now and then while the table changes: the adapter copies the
   * table while its own thread swaps in the new one, and Tango refuses the size it finds.
   */
  constexpr std::string_view tornSize = "API_AttrOptProp";

  /** The cosine table of the angle at scale 1: element i has the phase i * 360° / length - angle. */
  std::vector<float> cosineTable(double angle, unsigned int length)
  {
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
        _last = {table[0], arrived, arrivedWall,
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

    /** Waits for an event whose first element passes `shows`. */
    template <typename Shows>
    Arrival waitFor(Shows shows, Clock::time_point deadline)
    {
      std::unique_lock lock(_mutex);
      if(!_changed.wait_until(lock, deadline, [&] { return !_error.empty() || shows(_last.first); })) {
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
        : _proxy(proxy), _id(proxy.subscribe_event(table, Tango::CHANGE_EVENT, &events))
    {
    }
    ~Subscription()
    {
      try {
        _proxy.unsubscribe_event(_id);
      } catch(const Tango::DevFailed& failure) {
        std::cerr << "benchServerTango: unsubscribe: " << describe(failure) << std::endl;
      }
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    Tango::DeviceProxy& _proxy;
    int _id;
  };

  /** What one client measured, in milliseconds. */
  struct Samples {
    std::vector<double> seen;    ///< from the start of the write until the new table was seen, or the part done
    std::vector<double> written; ///< the write's round trip
    std::vector<double> pushed;  ///< change events: from the start of the write until the server's time stamp
    std::vector<double> carried; ///< change events: from the server's time stamp until the client had the event
    unsigned int events{};       ///< change events received while sampling
    unsigned int failedReads{};  ///< reads refused while the table changed (see tornSize), repeated
    unsigned int mixedTables{};  ///< reads that showed the new table's first element but not all of the new table
    std::string error;
  };

  using bench::ms;
  using bench::quantile;

  /**
   * One client: connects, then takes its samples in rounds with the others: with change events each round has its own
   * subscription, and all of a round's subscriptions end before the next round subscribes anew.
   */
  void runClient(const bench::ServerDeployment& deployment, ChimeraTK::Device& board, const Case& c,
                 unsigned int instance, std::barrier<>& rounds, Samples& out)
  {
    // cppTango's client needs the calling thread to be known to omniORB's threads.
    omni_thread::ensure_self tangoThread;
    const Observation observation = c.observation;
    const unsigned int length = c.tableLength;
    try {
      const std::string angle = attribute(instance, "angle");
      const std::string cosine = attribute(instance, "cosineTable");
      std::optional<Tango::DeviceProxy> proxy;
      if(observation != Observation::boardWrite) {
        proxy.emplace(deployment.url().c_str());
      }
      const std::string registers = "ROTATION/CAVITY" + std::to_string(instance + 1) + "_";
      ChimeraTK::OneDRegisterAccessor<double> raw;
      ChimeraTK::OneDRegisterAccessor<float> sineRegister;
      ChimeraTK::OneDRegisterAccessor<float> cosineRegister;
      if(observation == Observation::board) {
        raw.replace(board.getOneDRegisterAccessor<double>(registers + "COSINE", 1));
      }
      if(observation == Observation::boardWrite) {
        sineRegister.replace(board.getOneDRegisterAccessor<float>(registers + "SINE"));
        cosineRegister.replace(board.getOneDRegisterAccessor<float>(registers + "COSINE"));
      }
      std::mt19937 random(instance);
      std::uniform_real_distribution<double> pause(0, c.maxPauseMs);
      TableEvents events(length);
      const std::vector<float> expectedTables[2] = {cosineTable(angles[0], length), cosineTable(angles[1], length)};
      unsigned int written = 0;

      for(int round = 0; round < roundsPerClient; ++round) {
        std::optional<Subscription> subscription;
        if(observation == Observation::changeEvent) {
          subscription.emplace(*proxy, cosine, events);
        }
        rounds.arrive_and_wait();
        unsigned int eventsBefore = 0;
        for(int n = 0; n < 1 + samplesPerRound; ++n, ++written) {
          if(n == 1) {
            eventsBefore = events.count();
          }
          if(c.maxPauseMs > 0) {
            std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(pause(random)));
          }
          const double value = angles[written % 2];
          // Element 0 has the phase -angle; scale 1, as at a fresh start; the board holds it in 16 fractional bits.
          const auto expected = static_cast<float>(std::cos(-value * pi / 180));
          const double tolerance = observation == Observation::board ? 1e-4 : 1e-6;
          auto shows = [&](double first) { return std::abs(first - expected) < tolerance; };

          if(observation == Observation::boardWrite) {
            for(unsigned int i = 0; i < length; ++i) {
              const double phase = (i * (360.0 / length) - value) * pi / 180;
              sineRegister[i] = static_cast<float>(std::sin(phase));
              cosineRegister[i] = static_cast<float>(std::cos(phase));
            }
          }
          const auto startWall = WallClock::now();
          const auto start = Clock::now();
          if(observation != Observation::roundTrip && observation != Observation::boardWrite) {
            Tango::DeviceAttribute angleValue(angle.c_str(), value);
            proxy->write_attribute(angleValue);
          }
          const auto writeDone = Clock::now();
          const auto deadline = start + sampleTimeout;
          Clock::time_point seen;
          std::optional<TableEvents::Arrival> event;
          std::vector<float> table;
          switch(observation) {
          case Observation::read:
            while(true) {
              try {
                table = readTable(*proxy, cosine, length);
                if(shows(table[0])) {
                  break;
                }
              } catch(const Tango::DevFailed& failure) {
                if(failure.errors.length() == 0 || failure.errors[0].reason.in() != tornSize) {
                  throw;
                }
                ++out.failedReads;
              }
              if(Clock::now() > deadline) {
                throw std::runtime_error("a read has not shown the new " + cosine);
              }
            }
            seen = Clock::now();
            if(!same(table, expectedTables[written % 2])) {
              ++out.mixedTables;
            }
            break;
          case Observation::changeEvent:
            event = events.waitFor(shows, deadline);
            seen = event->arrived;
            break;
          case Observation::board:
            for(raw.read(); !shows(raw[0]); raw.read()) {
              if(Clock::now() > deadline) {
                throw std::runtime_error("the board has not shown the new " + cosine);
              }
              std::this_thread::sleep_for(boardPollInterval);
            }
            seen = Clock::now();
            break;
          case Observation::roundTrip:
            readTable(*proxy, cosine, length);
            seen = Clock::now();
            break;
          case Observation::boardWrite:
            sineRegister.write();
            cosineRegister.write();
            seen = Clock::now();
            break;
          }
          // The round's first sample warms up.
          if(n == 0) {
            continue;
          }
          out.seen.push_back(ms(seen - start));
          out.written.push_back(ms(writeDone - start));
          if(event) {
            out.pushed.push_back(ms(event->stamped - startWall));
            out.carried.push_back(ms(event->arrivedWall - event->stamped));
          }
        }
        out.events += events.count() - eventsBefore;
        subscription.reset();
        rounds.arrive_and_wait();
      }
    } catch(const Tango::DevFailed& failure) {
      out.error = "cavity" + std::to_string(instance + 1) + ": " + describe(failure);
      rounds.arrive_and_drop();
    } catch(const std::exception& e) {
      out.error = "cavity" + std::to_string(instance + 1) + ": " + e.what();
      rounds.arrive_and_drop();
    }
  }

  std::unique_ptr<bench::ServerDeployment> deployment;

  /** The running deployment with tables of this length; one of another length is stopped first. */
  bench::ServerDeployment& deploymentFor(unsigned int tableLength)
  {
    const bench::DeploymentOptions options{tableLength, instances, false, true, bench::ControlSystem::tango};
    if(!deployment || deployment->options() != options) {
      deployment.reset();
      deployment = std::make_unique<bench::ServerDeployment>(options);
    }
    return *deployment;
  }

  void serverLatency(benchmark::State& state, const Case& c)
  {
    for(auto _ : state) {
      std::vector<Samples> samples(c.clients);
      try {
        auto& server = deploymentFor(c.tableLength);
        std::barrier rounds(c.clients);
        std::vector<std::thread> threads;
        for(unsigned int i = 0; i < c.clients; ++i) {
          threads.emplace_back(runClient, std::cref(server), std::ref(server.board()), std::cref(c), i,
                               std::ref(rounds), std::ref(samples[i]));
        }
        for(auto& thread : threads) {
          thread.join();
        }
      } catch(const std::exception& e) {
        state.SkipWithError(e.what());
        break;
      }
      Samples all;
      for(const auto& s : samples) {
        if(!s.error.empty()) {
          // The server may be in no state for the next case: it starts anew.
          std::cerr << s.error << "\nThe end of the server's output:\n" << deployment->serverOutput() << std::endl;
          deployment.reset();
          state.SkipWithError(s.error.c_str());
          return;
        }
        all.seen.insert(all.seen.end(), s.seen.begin(), s.seen.end());
        all.written.insert(all.written.end(), s.written.begin(), s.written.end());
        all.pushed.insert(all.pushed.end(), s.pushed.begin(), s.pushed.end());
        all.carried.insert(all.carried.end(), s.carried.begin(), s.carried.end());
        all.events += s.events;
        all.failedReads += s.failedReads;
        all.mixedTables += s.mixedTables;
      }
      bench::reportSamples(state, all.seen);
      if(c.observation != Observation::roundTrip && c.observation != Observation::boardWrite) {
        state.counters["write_ms"] = quantile(all.written, 0.5);
      }
      if(c.observation == Observation::read) {
        state.counters["failed_reads"] = all.failedReads;
        state.counters["mixed_tables"] = all.mixedTables;
      }
      if(c.observation == Observation::changeEvent) {
        state.counters["pushed_ms"] = quantile(all.pushed, 0.5);
        state.counters["carried_ms"] = quantile(all.carried, 0.5);
        state.counters["carried_p99_ms"] = quantile(all.carried, 0.99);
        state.counters["events_per_write"] = all.events / static_cast<double>(all.seen.size());
      }
    }
  }

  void registerCase(const std::string& name, const Case& c)
  {
    benchmark::RegisterBenchmark(name.c_str(), [c](benchmark::State& state) { serverLatency(state, c); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }

  void registerCases()
  {
    const char* names[] = {"read", "changeEvent", "board", "roundTrip", "boardWrite"};
    // The cases of one length follow each other, so that its deployment starts once.
    for(unsigned int length : {16u, 16384u}) {
      const std::string size = "/tableLength:" + std::to_string(length);
      for(Observation observation : {Observation::read, Observation::changeEvent, Observation::board}) {
        for(unsigned int clients : {1u, 16u}) {
          registerCase(names[static_cast<int>(observation)] + size + "/clients:" + std::to_string(clients),
                       {observation, length, clients, userPauseMs});
        }
      }
      // The cost of a read alone: after a user's pause, when client and server threads sleep, and back to back.
      registerCase("roundTrip" + size + "/clients:1", {Observation::roundTrip, length, 1, userPauseMs});
      registerCase("roundTrip" + size + "/clients:1/backToBack", {Observation::roundTrip, length, 1, 0});
      registerCase("boardWrite" + size, {Observation::boardWrite, length, 1, userPauseMs});
    }
  }

} // namespace

int main(int argc, char** argv)
{
  bench::ServerDeployment::handleStopSignals();
  benchmark::Initialize(&argc, argv);
  if(benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  registerCases();
  benchmark::RunSpecifiedBenchmarks();
  deployment.reset();
  benchmark::Shutdown();
  // cppTango's client threads (omniORB, the event consumer) end before the process does.
  Tango::ApiUtil::cleanup();
  return 0;
}
