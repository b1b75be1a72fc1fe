// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "ServerLatency.h"

#include "Arguments.h"
#include "ControlSystems.h"
#include "ServerDeployment.h"
#include "Statistics.h"

#include <ChimeraTK/OneDRegisterAccessor.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cmath>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// The servers run as a user runs them: each in a deployment that `tessavo deployment` makes from the example in a
// temporary directory (ServerDeployment), with 16 rotations; write and observation are timed in this process on one
// clock.
//
// Each client owns one rotation ("cavity<k>") and writes its angle, alternating between two values so that every
// write changes the tables, after a random pause of up to 100 ms: users write at moments of their own, not in step
// with the servers' cycles. A sample ends when the cosine table, which the module writes after the sine table, shows
// the new value. With 16 clients, 16 operators each work on their own cavity at the same time: writes by several
// clients to one rotation would make it impossible to tell whose value a client sees.
//
// A case is named <client>/<observation>/tableLength:<L>/clients:<C>[/backToBack][<deployment>]. The board's two
// register writes of a pass from this process ("boardWrite/tableLength:<L>") concern no control system and are
// measured once, on the first control system's example deployment, where every control system runs.
//
// --samples=N sets the samples each client measures (200), for a quick look at the cases; --control_system=NAME runs
// the cases of that control system alone (its name in ControlSystems.h, such as its folder below server/).

namespace bench::latency {

  void Figures::merge(const Figures& other)
  {
    for(const auto& [name, values] : other.times) {
      auto& all = times[name];
      all.insert(all.end(), values.begin(), values.end());
    }
    for(const auto& [name, value] : other.counts) {
      counts[name] += value;
    }
  }

  double Figures::quantile(const std::string& name, double q) const
  {
    const auto found = times.find(name);
    return found == times.end() || found->second.empty() ? 0 : bench::quantile(found->second, q);
  }

  double Figures::median(const std::string& name) const
  {
    return quantile(name, 0.5);
  }

  double Figures::count(const std::string& name) const
  {
    const auto found = counts.find(name);
    return found == counts.end() ? 0 : found->second;
  }

  const std::string& CaseNames::of(Observation observation) const
  {
    static const std::string none;
    switch(observation) {
    case Observation::read:
      return read;
    case Observation::notification:
      return notification;
    case Observation::board:
      return board;
    case Observation::roundTrip:
      return roundTrip;
    case Observation::boardWrite:
      break;
    }
    return none;
  }

  namespace {

    using bench::ms;

    std::map<std::string, std::function<ControlSystemCases()>>& registeredCases()
    {
      static std::map<std::string, std::function<ControlSystemCases()>> cases;
      return cases;
    }

    constexpr unsigned int instances = 16;
    constexpr auto sampleTimeout = std::chrono::seconds(10);
    constexpr auto boardPollInterval = std::chrono::microseconds(100);
    constexpr double userPauseMs = 100;
    constexpr int boardWriteWarmUp = 5;
    constexpr double angles[2] = {30, 120};
    constexpr double pi = 3.141592653589793;

    int samplesPerClient = 200;

    /** One benchmark case. */
    struct Case {
      const ControlSystem* system;
      const Protocol* protocol; ///< none for boardWrite
      Observation observation;
      DeploymentOptions options;
      unsigned int clients;
      double maxPauseMs; ///< the longest random pause before a sample; 0 for samples back to back
    };

    bool writes(Observation observation)
    {
      return observation != Observation::roundTrip && observation != Observation::boardWrite;
    }

    /** The measured samples of each round of a client. */
    std::vector<int> rounds(const Case& c)
    {
      const int perRound =
          c.protocol != nullptr && c.protocol->samplesPerRound > 0 ? c.protocol->samplesPerRound : samplesPerClient;
      std::vector<int> rounds;
      for(int left = samplesPerClient; left > 0; left -= perRound) {
        rounds.push_back(std::min(left, perRound));
      }
      return rounds;
    }

    /** The registers of a client's rotation on the board, as the case uses them. */
    struct BoardRegisters {
      BoardRegisters(ServerDeployment& deployment, unsigned int instance, Observation observation)
      {
        const std::string prefix = "ROTATION/CAVITY" + std::to_string(instance + 1) + "_";
        if(observation == Observation::board) {
          raw.replace(deployment.board().getOneDRegisterAccessor<double>(prefix + "COSINE", 1));
        }
        if(observation == Observation::boardWrite) {
          sine.replace(deployment.board().getOneDRegisterAccessor<float>(prefix + "SINE"));
          cosine.replace(deployment.board().getOneDRegisterAccessor<float>(prefix + "COSINE"));
        }
      }

      /** What a pass writes for the angle, at scale 1. */
      void fill(double angle)
      {
        const auto length = static_cast<unsigned int>(sine.getNElements());
        for(unsigned int i = 0; i < length; ++i) {
          const double phase = (i * (360.0 / length) - angle) * pi / 180;
          sine[i] = static_cast<float>(std::sin(phase));
          cosine[i] = static_cast<float>(std::cos(phase));
        }
      }

      ChimeraTK::OneDRegisterAccessor<double> raw; ///< the cosine table's first word
      ChimeraTK::OneDRegisterAccessor<float> sine;
      ChimeraTK::OneDRegisterAccessor<float> cosine;
    };

    /** Waits for what the case observes after the write; when it was seen. */
    Clock::time_point observe(Observation observation, Client* client, BoardRegisters& board, const Change& change)
    {
      switch(observation) {
      case Observation::read:
        while(!client->readShows(change)) {
          if(Clock::now() > change.deadline) {
            throw std::runtime_error("a read has not shown the new cosine table");
          }
        }
        break;
      case Observation::notification:
        return client->notified(change);
      case Observation::board:
        // The board holds the table in 16 fractional bits.
        for(board.raw.read(); !change.shownBy(board.raw[0], 1e-4); board.raw.read()) {
          if(Clock::now() > change.deadline) {
            throw std::runtime_error("the board has not shown the new cosine table");
          }
          std::this_thread::sleep_for(boardPollInterval);
        }
        break;
      case Observation::roundTrip:
        client->readShows(change);
        break;
      case Observation::boardWrite:
        board.sine.write();
        board.cosine.write();
        break;
      }
      return Clock::now();
    }

    /** What one client measured, in milliseconds. */
    struct Samples {
      std::vector<double> seen;    ///< from the start of the write until the change was seen, or the part done
      std::vector<double> written; ///< the write's round trip
      Figures figures;
      std::string error;
    };

    /**
     * One client: connects, then takes its samples in rounds with the others, each round begun and ended by all
     * before any of them goes on.
     */
    void runClient(const Case& c, ServerDeployment& deployment, unsigned int instance, std::barrier<>& rendezvous,
                   Samples& out)
    {
      const Observation observation = c.observation;
      try {
        std::unique_ptr<Client> client;
        if(c.protocol != nullptr) {
          client = c.protocol->connect({deployment, instance, observation, out.figures});
        }
        BoardRegisters board(deployment, instance, observation);
        std::mt19937 random(instance);
        std::uniform_real_distribution<double> pause(0, c.maxPauseMs);
        const int warmUp = c.protocol != nullptr ? c.protocol->warmUpSamples : boardWriteWarmUp;
        unsigned int written = 0;
        for(const int measured : rounds(c)) {
          if(client) {
            client->beginRound();
          }
          rendezvous.arrive_and_wait();
          for(int n = 0; n < warmUp + measured; ++n, ++written) {
            if(n == warmUp && client) {
              client->beginMeasuring();
            }
            if(c.maxPauseMs > 0) {
              std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(pause(random)));
            }
            const double angle = angles[written % 2];
            if(observation == Observation::boardWrite) {
              board.fill(angle);
            }
            const auto startWall = WallClock::now();
            const auto start = Clock::now();
            // Element 0 has the phase -angle; scale 1, as at a fresh start.
            const Change change{angle, static_cast<float>(std::cos(-angle * pi / 180)), start + sampleTimeout,
                                startWall};
            if(writes(observation)) {
              client->write(angle);
            }
            const auto writeDone = Clock::now();
            const auto seen = observe(observation, client.get(), board, change);
            if(n >= warmUp) {
              out.seen.push_back(ms(seen - start));
              out.written.push_back(ms(writeDone - start));
            }
            if(client) {
              client->afterSample(change);
            }
          }
          if(client) {
            client->endRound();
          }
          rendezvous.arrive_and_wait();
        }
      } catch(const std::exception& e) {
        out.error = "cavity" + std::to_string(instance + 1) + ": " + e.what();
        rendezvous.arrive_and_drop();
      }
    }

    std::unique_ptr<ServerDeployment> deployment;
    const ControlSystem* deployed = nullptr;

    /** The running deployment of the control system with these options; a different one is stopped first. */
    ServerDeployment& deploymentFor(const ControlSystem& system, const DeploymentOptions& options)
    {
      if(!deployment || deployed != &system || deployment->options() != options) {
        deployment.reset();
        deployment = system.deploy(options);
        deployed = &system;
      }
      return *deployment;
    }

    void serverLatency(benchmark::State& state, const Case& c)
    {
      for(auto _ : state) {
        std::vector<Samples> samples(c.clients);
        try {
          auto& server = deploymentFor(*c.system, c.options);
          if(c.protocol != nullptr && c.protocol->prepare) {
            c.protocol->prepare(server);
          }
          std::barrier rendezvous(c.clients);
          std::vector<std::thread> threads;
          for(unsigned int i = 0; i < c.clients; ++i) {
            threads.emplace_back(runClient, std::cref(c), std::ref(server), i, std::ref(rendezvous),
                                 std::ref(samples[i]));
          }
          for(auto& thread : threads) {
            thread.join();
          }
        } catch(const std::exception& e) {
          state.SkipWithError(e.what());
          break;
        }
        std::vector<double> seen;
        std::vector<double> written;
        Figures figures;
        for(const auto& s : samples) {
          if(!s.error.empty()) {
            // The server may be in no state for the next case: it starts anew.
            std::cerr << s.error << "\nThe end of the server's output:\n" << deployment->serverOutput() << std::endl;
            deployment.reset();
            state.SkipWithError(s.error.c_str());
            return;
          }
          seen.insert(seen.end(), s.seen.begin(), s.seen.end());
          written.insert(written.end(), s.written.begin(), s.written.end());
          figures.merge(s.figures);
        }
        bench::reportSamples(state, seen);
        if(writes(c.observation)) {
          state.counters["write_ms"] = bench::quantile(written, 0.5);
        }
        if(c.protocol != nullptr && c.protocol->report) {
          c.protocol->report(state, c.observation, figures, seen.size());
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

    /** A control system that the program runs, with its part of the cases. */
    struct Run {
      const ControlSystem* system;
      ControlSystemCases cases;
    };

    /**
     * Every control system's cases, deployment by deployment, so that each starts once: for each length every
     * protocol's observations with 1 and 16 clients; a round trip with 1 client, after a user's pause, when client
     * and server threads sleep, and back to back. With `boardWrite` also the board's writes from this process.
     */
    void registerCases(const std::vector<Run>& runs, bool boardWrite)
    {
      for(const auto& run : runs) {
        const ControlSystem* system = run.system;
        for(const auto& variant : run.cases.variants) {
          for(unsigned int length : {16u, 16384u}) {
            const DeploymentOptions options{length, instances, variant.encrypted, variant.board};
            const std::string size = "/tableLength:" + std::to_string(length);
            for(const auto& protocol : run.cases.protocols) {
              for(const Observation observation :
                  {Observation::read, Observation::notification, Observation::board, Observation::roundTrip}) {
                const std::string& name = protocol.cases.of(observation);
                const auto& only = variant.observations;
                if(name.empty() || (!only.empty() && std::find(only.begin(), only.end(), observation) == only.end()) ||
                   (observation == Observation::board && !variant.board)) {
                  continue;
                }
                const std::string base = protocol.name + "/" + name + size;
                if(observation == Observation::roundTrip) {
                  registerCase(base + "/clients:1" + variant.suffix,
                               {system, &protocol, observation, options, 1, userPauseMs});
                  registerCase(base + "/clients:1/backToBack" + variant.suffix,
                               {system, &protocol, observation, options, 1, 0});
                  continue;
                }
                for(unsigned int clients : {1u, 16u}) {
                  registerCase(base + "/clients:" + std::to_string(clients) + variant.suffix,
                               {system, &protocol, observation, options, clients, userPauseMs});
                }
              }
            }
            if(boardWrite && &run == &runs.front() && &variant == &run.cases.variants.front() && variant.board) {
              registerCase("boardWrite" + size, {system, nullptr, Observation::boardWrite, options, 1, userPauseMs});
            }
          }
        }
      }
    }

  } // namespace

  CasesRegistrar::CasesRegistrar(const std::string& controlSystem, std::function<ControlSystemCases()> cases)
  {
    registeredCases().emplace(controlSystem, std::move(cases));
  }

} // namespace bench::latency

int main(int argc, char** argv)
{
  using namespace bench::latency;
  bench::ServerDeployment::handleStopSignals();
  long samples = samplesPerClient;
  if(!bench::takeNumberArgument(argc, argv, "--samples=", 1, 1000000, samples)) {
    return 1;
  }
  samplesPerClient = static_cast<int>(samples);
  const std::optional<std::string> named = bench::takeTextArgument(argc, argv, "--control_system=");
  const std::vector<const bench::ControlSystem*> chosen = bench::controlSystemsNamed(named);
  if(chosen.empty()) {
    return 1;
  }
  std::vector<Run> runs;
  for(const bench::ControlSystem* system : chosen) {
    if(const auto cases = registeredCases().find(system->name); cases != registeredCases().end()) {
      runs.push_back({system, cases->second()});
    }
  }
  benchmark::Initialize(&argc, argv);
  if(benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  registerCases(runs, !named);
  benchmark::RunSpecifiedBenchmarks();
  deployment.reset();
  for(const auto& run : runs) {
    if(run.cases.finish) {
      run.cases.finish();
    }
    if(run.system->closeClients) {
      run.system->closeClients();
    }
  }
  benchmark::Shutdown();
  return 0;
}
