// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "ServerDeployment.h"
#include "Statistics.h"

#include <ChimeraTK/Device.h>
#include <ChimeraTK/OneDRegisterAccessor.h>
#include <ChimeraTK/Utilities.h>

#include <benchmark/benchmark.h>
#include <cadef.h>
#include <pv/configuration.h>
#include <pv/pvData.h>
#include <pva/client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// How long a user of tessavo-server-epics waits, from a client's write of a rotation's angle until the new tables can
// be seen: by a get and by a monitor, over Channel Access (EPICS base's libca) and over PV Access (pvAccess's pvac
// client), and on the board. The server runs as a user runs it, in a deployment that the tessavo tool makes from the
// example in a temporary directory, with 16 rotations; write and observation are timed in this process on one clock.
//
// As in benchServer.cc, each client owns one rotation ("cavity<k>") and writes its angle, 30 and 120 degrees in turn,
// after a random pause of up to 100 ms; a sample ends when the cosine table shows the new value. A write waits for its
// completion: over Channel Access a put with callback, which returns once the record has processed (the value is on
// its way to the application), over PV Access a put that waits for the server's answer, which comes at the same point.
// The monitors are subscribed before the samples; a get reads the whole table until it shows the change. Each client
// has a Channel Access context of its own; over PV Access they share one (sharedPva()).
//
// scripts/bench-server.sh epics runs it in a network namespace with only the loopback interface.

namespace {

  using bench::ms;
  using bench::quantile;
  using Clock = std::chrono::steady_clock;

  constexpr int samplesPerClient = 200;
  constexpr int warmUpSamples = 5;
  constexpr unsigned int instances = 16;
  constexpr double sampleTimeout = 10;
  constexpr auto boardPollInterval = std::chrono::microseconds(100);
  constexpr double userPauseMs = 100;
  constexpr double angles[2] = {30, 120};
  constexpr double pi = 3.141592653589793;

  enum class Protocol { ca, pva };
  enum class Observation { get, monitor, board };

  struct Case {
    Protocol protocol;
    Observation observation;
    unsigned int tableLength;
    unsigned int clients;
  };

  /** A Channel Access context of this thread's own, with the channels it uses. */
  class CaClient {
   public:
    CaClient()
    {
      if(ca_context_create(ca_enable_preemptive_callback) != ECA_NORMAL) {
        throw std::runtime_error("cannot create a Channel Access context");
      }
      _context = ca_current_context();
    }
    ~CaClient()
    {
      ca_attach_context(_context);
      ca_context_destroy();
    }
    CaClient(const CaClient&) = delete;
    CaClient& operator=(const CaClient&) = delete;

    chid channel(const std::string& name)
    {
      chid id{};
      if(ca_create_channel(name.c_str(), nullptr, nullptr, CA_PRIORITY_DEFAULT, &id) != ECA_NORMAL ||
         ca_pend_io(5) != ECA_NORMAL) {
        throw std::runtime_error("cannot connect to " + name);
      }
      return id;
    }

    /** A put that returns once the server has processed it. */
    void put(chid id, double value)
    {
      std::unique_lock lock(_mutex);
      _done = false;
      if(ca_put_callback(DBR_DOUBLE, id, &value, putDone, this) != ECA_NORMAL || ca_flush_io() != ECA_NORMAL) {
        throw std::runtime_error(std::string("put to ") + ca_name(id) + " failed");
      }
      if(!_completed.wait_for(lock, std::chrono::duration<double>(sampleTimeout), [this] { return _done; })) {
        throw std::runtime_error(std::string("put to ") + ca_name(id) + " did not complete");
      }
    }

    /** Reads the whole table and returns its first element. */
    float getFirst(chid id, unsigned int length)
    {
      std::vector<float> table(length);
      if(ca_array_get(DBR_FLOAT, length, id, table.data()) != ECA_NORMAL || ca_pend_io(sampleTimeout) != ECA_NORMAL) {
        throw std::runtime_error(std::string("get of ") + ca_name(id) + " failed");
      }
      return table[0];
    }

   private:
    static void putDone(event_handler_args args)
    {
      auto* self = static_cast<CaClient*>(args.usr);
      std::lock_guard lock(self->_mutex);
      self->_done = true;
      self->_completed.notify_all();
    }

    ca_client_context* _context{};
    std::mutex _mutex;
    std::condition_variable _completed;
    bool _done{false};
  };

  /** The first elements of a table as a monitor delivers them, each with the moment it arrived. */
  class Arrivals {
   public:
    void arrived(float first)
    {
      const auto now = Clock::now();
      std::lock_guard lock(_mutex);
      _first = first;
      _at = now;
      _changed.notify_all();
    }

    /** Waits until the first element satisfies `shows`; the moment it arrived. */
    template <typename Predicate>
    Clock::time_point waitUntil(Predicate shows)
    {
      std::unique_lock lock(_mutex);
      if(!_changed.wait_for(lock, std::chrono::duration<double>(sampleTimeout), [&] { return shows(_first); })) {
        throw std::runtime_error("the monitor has not delivered the new table");
      }
      return _at;
    }

   private:
    std::mutex _mutex;
    std::condition_variable _changed;
    float _first{};
    Clock::time_point _at;
  };

  void caMonitorEvent(event_handler_args args)
  {
    if(args.status == ECA_NORMAL && args.count > 0) {
      static_cast<Arrivals*>(args.usr)->arrived(static_cast<const float*>(args.dbr)[0]);
    }
  }

  /** A PV Access monitor that hands each update's first element on. */
  struct PvaMonitor : pvac::ClientChannel::MonitorCallback {
    explicit PvaMonitor(Arrivals& target) : arrivals(target) {}
    void monitorEvent(const pvac::MonitorEvent& event) override
    {
      if(event.event != pvac::MonitorEvent::Data) {
        return;
      }
      while(monitor.poll()) {
        const auto value = monitor.root->getSubFieldT<epics::pvData::PVFloatArray>("value")->view();
        if(!value.empty()) {
          arrivals.arrived(value[0]);
        }
      }
    }
    Arrivals& arrivals;
    pvac::Monitor monitor;
  };

  /**
   * The PV Access client context of every client of a deployment: with a context each, 16 threads' gets in this
   * process now and then got no answer within 10 s (pvAccess 7.1.7's client), while as many pvget processes and one
   * shared context never missed one. The clients share its TCP connection to the server.
   */
  pvac::ClientProvider& sharedPva(const bench::ServerDeployment& deployment)
  {
    static pvac::ClientProvider provider;
    static unsigned short searchPort = 0;
    const bench::EpicsPorts& ports = deployment.epicsPorts();
    if(searchPort != ports.pvAccessSearch) {
      provider = pvac::ClientProvider("pva", epics::pvAccess::ConfigurationBuilder()
                                                 .push_env()
                                                 .add("EPICS_PVA_ADDR_LIST", "127.0.0.1")
                                                 .add("EPICS_PVA_AUTO_ADDR_LIST", "NO")
                                                 .add("EPICS_PVA_BROADCAST_PORT", ports.pvAccessSearch)
                                                 .push_map()
                                                 .build());
      searchPort = ports.pvAccessSearch;
    }
    return provider;
  }

  float pvaGetFirst(pvac::ClientChannel& channel)
  {
    try {
      return channel.get(sampleTimeout)->getSubFieldT<epics::pvData::PVFloatArray>("value")->view().at(0);
    } catch(const std::exception& e) {
      throw std::runtime_error(channel.name() + ": get: " + e.what());
    }
  }

  struct Samples {
    std::vector<double> seen;
    std::vector<double> written;
    std::string error;
  };

  void runClient(bench::ServerDeployment& deployment, const Case& c, unsigned int instance, std::latch& ready,
                 Samples& out)
  {
    bool arrived = false;
    try {
      const unsigned int length = deployment.options().tableLength;
      const std::string name = deployment.pvPrefix() + "cavity" + std::to_string(instance + 1);
      std::optional<CaClient> ca;
      chid angle{}, cosine{};
      evid subscription{};
      std::optional<pvac::ClientProvider> pva;
      std::optional<pvac::ClientChannel> pvaAngle, pvaCosine;
      Arrivals arrivals;
      std::optional<PvaMonitor> pvaMonitor;
      if(c.protocol == Protocol::ca) {
        ca.emplace();
        angle = ca->channel(name + ":angle");
        cosine = ca->channel(name + ":cosineTable");
        if(c.observation == Observation::monitor &&
           ca_create_subscription(DBR_FLOAT, length, cosine, DBE_VALUE, caMonitorEvent, &arrivals, &subscription) !=
               ECA_NORMAL) {
          throw std::runtime_error("cannot monitor " + name);
        }
        ca_flush_io();
      } else {
        pva.emplace(sharedPva(deployment));
        pvaAngle.emplace(pva->connect(name + ":angle"));
        pvaCosine.emplace(pva->connect(name + ":cosineTable"));
        pvaGetFirst(*pvaCosine);
        if(c.observation == Observation::monitor) {
          pvaMonitor.emplace(arrivals);
          pvaMonitor->monitor = pvaCosine->monitor(&*pvaMonitor);
        }
      }
      ChimeraTK::OneDRegisterAccessor<double> raw;
      if(c.observation == Observation::board) {
        raw.replace(deployment.board().getOneDRegisterAccessor<double>(
            "ROTATION/CAVITY" + std::to_string(instance + 1) + "_COSINE", 1));
      }
      std::mt19937 random(instance);
      std::uniform_real_distribution<double> pause(0, userPauseMs);
      ready.arrive_and_wait();
      arrived = true;

      for(int n = 0; n < warmUpSamples + samplesPerClient; ++n) {
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(pause(random)));
        const double value = angles[n % 2];
        // Element 0 has the phase -angle; scale 1, as at a fresh start; the board holds it in 16 fractional bits.
        const auto expected = static_cast<float>(std::cos(-value * pi / 180));
        const double tolerance = c.observation == Observation::board ? 1e-4 : 1e-6;
        auto shows = [&](double first) { return std::abs(first - expected) < tolerance; };
        const auto deadline = Clock::now() + std::chrono::duration<double>(sampleTimeout);
        auto late = [&] {
          if(Clock::now() > deadline) {
            throw std::runtime_error(name + ": the change was not seen");
          }
        };

        const auto start = Clock::now();
        if(ca) {
          ca->put(angle, value);
        } else {
          try {
            pvaAngle->put().set("value", value).exec(sampleTimeout);
          } catch(const std::exception& e) {
            throw std::runtime_error(name + ": put: " + e.what());
          }
        }
        const auto written = Clock::now();
        Clock::time_point seen;
        switch(c.observation) {
        case Observation::get:
          while(!shows(ca ? ca->getFirst(cosine, length) : pvaGetFirst(*pvaCosine))) {
            late();
          }
          seen = Clock::now();
          break;
        case Observation::monitor:
          seen = arrivals.waitUntil(shows);
          break;
        case Observation::board:
          for(raw.read(); !shows(raw[0]); raw.read()) {
            late();
            std::this_thread::sleep_for(boardPollInterval);
          }
          seen = Clock::now();
          break;
        }
        if(n >= warmUpSamples) {
          out.seen.push_back(ms(seen - start));
          out.written.push_back(ms(written - start));
        }
      }
      if(pvaMonitor) {
        pvaMonitor->monitor.cancel();
      }
      if(subscription != nullptr) {
        ca_clear_subscription(subscription);
      }
    } catch(const std::exception& e) {
      out.error = e.what();
    }
    if(!arrived) {
      ready.count_down();
    }
  }

  std::unique_ptr<bench::ServerDeployment> deployment;

  bench::ServerDeployment& deploymentFor(unsigned int tableLength)
  {
    const bench::DeploymentOptions options{tableLength, instances, false, true, bench::ControlSystem::epics};
    if(!deployment || deployment->options() != options) {
      deployment.reset();
      deployment = std::make_unique<bench::ServerDeployment>(options);
      // Each Channel Access context reads the list when it is made; it is set once in main() already, so this
      // replaces its value in place.
      ::setenv("EPICS_CA_ADDR_LIST", ("127.0.0.1:" + std::to_string(deployment->epicsPorts().channelAccess)).c_str(),
               1);
    }
    return *deployment;
  }

  void serverLatency(benchmark::State& state, const Case& c)
  {
    for(auto _ : state) {
      std::vector<Samples> samples(c.clients);
      try {
        auto& server = deploymentFor(c.tableLength);
        std::latch ready(c.clients);
        std::vector<std::thread> threads;
        for(unsigned int i = 0; i < c.clients; ++i) {
          threads.emplace_back(runClient, std::ref(server), std::cref(c), i, std::ref(ready), std::ref(samples[i]));
        }
        for(auto& thread : threads) {
          thread.join();
        }
      } catch(const std::exception& e) {
        state.SkipWithError(e.what());
        break;
      }
      std::vector<double> seen, written;
      for(const auto& s : samples) {
        if(!s.error.empty()) {
          std::cerr << s.error << "\nThe end of the server's output:\n" << deployment->serverOutput() << std::endl;
          deployment.reset();
          state.SkipWithError(s.error.c_str());
          return;
        }
        seen.insert(seen.end(), s.seen.begin(), s.seen.end());
        written.insert(written.end(), s.written.begin(), s.written.end());
      }
      bench::reportSamples(state, seen);
      state.counters["write_ms"] = quantile(written, 0.5);
    }
  }

  void registerCases()
  {
    const char* protocols[] = {"ca", "pva"};
    const char* observations[] = {"get", "monitor", "board"};
    for(unsigned int length : {16u, 16384u}) {
      for(Protocol protocol : {Protocol::ca, Protocol::pva}) {
        for(Observation observation : {Observation::get, Observation::monitor, Observation::board}) {
          for(unsigned int clients : {1u, 16u}) {
            const Case c{protocol, observation, length, clients};
            const std::string name = std::string(protocols[static_cast<int>(protocol)]) + "/" +
                                     observations[static_cast<int>(observation)] +
                                     "/tableLength:" + std::to_string(length) + "/clients:" + std::to_string(clients);
            benchmark::RegisterBenchmark(name.c_str(), [c](benchmark::State& state) { serverLatency(state, c); })
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
          }
        }
      }
    }
  }

} // namespace

int main(int argc, char** argv)
{
  bench::ServerDeployment::handleStopSignals();
  // The clients look for the server on the loopback interface only; Channel Access takes the tables whole.
  ::setenv("EPICS_CA_ADDR_LIST", "127.0.0.1", 1);
  ::setenv("EPICS_CA_AUTO_ADDR_LIST", "NO", 1);
  ::setenv("EPICS_CA_MAX_ARRAY_BYTES", "1000000", 1);
  benchmark::Initialize(&argc, argv);
  if(benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  registerCases();
  benchmark::RunSpecifiedBenchmarks();
  deployment.reset();
  benchmark::Shutdown();
  return 0;
}
