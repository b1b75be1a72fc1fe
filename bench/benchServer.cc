// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "OpcUaClient.h"
#include "ServerDeployment.h"
#include "Statistics.h"

#include <ChimeraTK/OneDRegisterAccessor.h>

#include <benchmark/benchmark.h>
#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/client_subscriptions.h>
#include <open62541/plugin/log_stdout.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// How long a user of tessavo-server waits, from an OPC UA client's write of a rotation's angle until the new tables
// can be seen: by Read, by a subscription, and on the board. The server runs as a user runs it (the example
// deployment in a temporary directory), the client is open62541's, and write and observation are timed in this
// process on one clock.
//
// Each client owns one rotation ("cavity<k>") and writes its angle, alternating between two values so that every
// write changes the tables, after a random pause of up to 100 ms: users write at moments of their own, not in step
// with the server's publishing and sampling cycles. A sample ends when the cosine table, which the module writes
// after the sine table, shows the new value. With 16 clients, 16 operators each work on their own cavity at the same
// time: writes by several clients to one rotation would make it impossible to tell whose value a client sees.
//
// To tell the costs apart, the same runs against a deployment with the unencrypted endpoint and one without the
// board, and two cases do part of the path alone: one Read of the table (after a pause and back to back), and the
// board's two register writes of a pass from this process.

namespace {

  using bench::ms;
  using bench::quantile;
  using Clock = std::chrono::steady_clock;

  constexpr int samplesPerClient = 200;
  constexpr int warmUpSamples = 5;
  constexpr unsigned int instances = 16;
  constexpr auto sampleTimeout = std::chrono::seconds(10);
  constexpr auto boardPollInterval = std::chrono::microseconds(100);
  constexpr double userPauseMs = 100;
  constexpr double angles[2] = {30, 120};
  constexpr double pi = 3.141592653589793;

  /**
   * What a sample waits for after the write. Two take no write: a round trip is one Read of the table, a board write
   * is what the module's pass does to the board, both tables written in this process, without OPC UA.
   */
  enum class Observation { read, subscription, board, roundTrip, boardWrite };

  /** One benchmark case. */
  struct Case {
    Observation observation;
    bench::DeploymentOptions options;
    unsigned int clients;
    double maxPauseMs; ///< the longest random pause before a sample; 0 for samples back to back
  };

  using bench::Client;
  using bench::fail;
  using bench::node;

  std::string nodePath(unsigned int instance, const char* variable)
  {
    return "tessavoServer/cavity" + std::to_string(instance + 1) + "/" + variable;
  }

  /** A monitored item on one table in a subscription of its own, with the shortest intervals the server grants. */
  class TableSubscription {
   public:
    TableSubscription(Client& client, const std::string& path, unsigned int length)
        : _client(client.get()), _length(length)
    {
      UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
      request.requestedPublishingInterval = 0;
      const UA_CreateSubscriptionResponse created =
          UA_Client_Subscriptions_create(client.get(), request, nullptr, nullptr, nullptr);
      if(created.responseHeader.serviceResult != UA_STATUSCODE_GOOD) {
        fail("subscription", created.responseHeader.serviceResult);
      }
      _id = created.subscriptionId;
      publishingMs = created.revisedPublishingInterval;

      UA_MonitoredItemCreateRequest item = UA_MonitoredItemCreateRequest_default(node(path));
      item.requestedParameters.samplingInterval = 0;
      const UA_MonitoredItemCreateResult result = UA_Client_MonitoredItems_createDataChange(
          _client, _id, UA_TIMESTAMPSTORETURN_NEITHER, item, this, changed, nullptr);
      if(result.statusCode != UA_STATUSCODE_GOOD) {
        fail("monitored item on " + path, result.statusCode);
      }
      samplingMs = result.revisedSamplingInterval;
    }
    // Deleted before the session closes, so that no publish request is left open.
    ~TableSubscription() { UA_Client_Subscriptions_deleteSingle(_client, _id); }
    TableSubscription(const TableSubscription&) = delete;
    TableSubscription& operator=(const TableSubscription&) = delete;

    double publishingMs{};
    double samplingMs{};
    float first{};
    Clock::time_point arrived;
    std::string error;

   private:
    static void changed(UA_Client*, UA_UInt32, void*, UA_UInt32, void* context, UA_DataValue* value)
    {
      const auto now = Clock::now();
      auto* self = static_cast<TableSubscription*>(context);
      if(!value->hasValue || !UA_Variant_hasArrayType(&value->value, &UA_TYPES[UA_TYPES_FLOAT]) ||
         value->value.arrayLength != self->_length) {
        self->error = "the subscription delivered something other than the table";
        return;
      }
      self->first = static_cast<const float*>(value->value.data)[0];
      self->arrived = now;
    }

    UA_Client* _client;
    UA_UInt32 _id{};
    unsigned int _length;
  };

  /** What one client measured, in milliseconds. */
  struct Samples {
    std::vector<double> seen;    ///< from the start of the write until the new table was seen, or the part done
    std::vector<double> written; ///< the write's round trip
    double publishingMs{};
    double samplingMs{};
    std::string error;
  };



  /** One client: connects, waits for the others, then writes and observes. */
  void runClient(const bench::ServerDeployment& deployment, ChimeraTK::Device* board, const Case& c,
                 unsigned int instance, std::latch& ready, Samples& out)
  {
    const Observation observation = c.observation;
    bool arrived = false;
    try {
      const unsigned int length = deployment.options().tableLength;
      const std::string angle = nodePath(instance, "angle");
      const std::string cosine = nodePath(instance, "cosineTable");
      std::optional<Client> client;
      if(observation != Observation::boardWrite) {
        client.emplace(deployment);
      }
      std::unique_ptr<TableSubscription> subscription;
      if(observation == Observation::subscription) {
        subscription = std::make_unique<TableSubscription>(*client, cosine, length);
        out.publishingMs = subscription->publishingMs;
        out.samplingMs = subscription->samplingMs;
      }
      const std::string registers = "ROTATION/CAVITY" + std::to_string(instance + 1) + "_";
      ChimeraTK::OneDRegisterAccessor<double> raw;
      ChimeraTK::OneDRegisterAccessor<float> sineRegister;
      ChimeraTK::OneDRegisterAccessor<float> cosineRegister;
      if(observation == Observation::board) {
        raw.replace(board->getOneDRegisterAccessor<double>(registers + "COSINE", 1));
      }
      if(observation == Observation::boardWrite) {
        sineRegister.replace(board->getOneDRegisterAccessor<float>(registers + "SINE"));
        cosineRegister.replace(board->getOneDRegisterAccessor<float>(registers + "COSINE"));
      }
      std::mt19937 random(instance);
      std::uniform_real_distribution<double> pause(0, c.maxPauseMs);
      ready.arrive_and_wait();
      arrived = true;

      for(int n = 0; n < warmUpSamples + samplesPerClient; ++n) {
        if(c.maxPauseMs > 0) {
          std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(pause(random)));
        }
        const double value = angles[n % 2];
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
        const auto start = Clock::now();
        if(observation != Observation::roundTrip && observation != Observation::boardWrite) {
          client->write(angle, value);
        }
        const auto written = Clock::now();
        const auto deadline = start + sampleTimeout;
        Clock::time_point seen;
        switch(observation) {
        case Observation::read:
          while(!shows(client->readFirst(cosine, length))) {
            if(Clock::now() > deadline) {
              throw std::runtime_error("Read has not shown the new " + cosine);
            }
          }
          seen = Clock::now();
          break;
        case Observation::subscription:
          while(!shows(subscription->first)) {
            if(const UA_StatusCode status = UA_Client_run_iterate(client->get(), 10); status != UA_STATUSCODE_GOOD) {
              fail("client", status);
            }
            if(!subscription->error.empty()) {
              throw std::runtime_error(subscription->error);
            }
            if(Clock::now() > deadline) {
              throw std::runtime_error("the subscription has not delivered the new " + cosine);
            }
          }
          seen = subscription->arrived;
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
          client->readFirst(cosine, length);
          seen = Clock::now();
          break;
        case Observation::boardWrite:
          sineRegister.write();
          cosineRegister.write();
          seen = Clock::now();
          break;
        }
        if(n >= warmUpSamples) {
          out.seen.push_back(ms(seen - start));
          out.written.push_back(ms(written - start));
        }
      }
    } catch(const std::exception& e) {
      out.error = "cavity" + std::to_string(instance + 1) + ": " + e.what();
    }
    if(!arrived) {
      ready.count_down();
    }
  }

  std::unique_ptr<bench::ServerDeployment> deployment;

  /** The running deployment with these options; a different one is stopped first. */
  bench::ServerDeployment& deploymentFor(const bench::DeploymentOptions& options)
  {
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
        auto& server = deploymentFor(c.options);
        ChimeraTK::Device* board = c.options.board ? &server.board() : nullptr;
        std::latch ready(c.clients);
        std::vector<std::thread> threads;
        for(unsigned int i = 0; i < c.clients; ++i) {
          threads.emplace_back(runClient, std::cref(server), board, std::cref(c), i, std::ref(ready),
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
      }
      bench::reportSamples(state, seen);
      if(c.observation != Observation::roundTrip && c.observation != Observation::boardWrite) {
        state.counters["write_ms"] = quantile(written, 0.5);
      }
      if(c.observation == Observation::subscription) {
        state.counters["publishing_ms"] = samples.front().publishingMs;
        state.counters["sampling_ms"] = samples.front().samplingMs;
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
    struct Variant {
      const char* suffix;
      bool encrypted;
      bool board;
      std::vector<Observation> observations;
    };
    // The example deployment, then without encryption and without the board, to tell their costs apart. Cases of one
    // deployment follow each other, so that each starts once.
    const Variant variants[] = {
        {"",
         true,
         true,
         {Observation::read, Observation::subscription, Observation::board, Observation::roundTrip,
          Observation::boardWrite}},
        {"/unencrypted", false, true, {Observation::read, Observation::board, Observation::roundTrip}},
        {"/withoutBoard", true, false, {Observation::read}},
    };
    const char* names[] = {"read", "subscription", "board", "roundTrip", "boardWrite"};
    for(const auto& variant : variants) {
      for(unsigned int length : {16u, 16384u}) {
        const bench::DeploymentOptions options{length, instances, variant.encrypted, variant.board};
        for(Observation observation : variant.observations) {
          const std::string name =
              std::string(names[static_cast<int>(observation)]) + "/tableLength:" + std::to_string(length);
          if(observation == Observation::roundTrip) {
            // The cost of a request alone: after a user's pause, when client and server threads sleep, and back to
            // back.
            registerCase(name + "/clients:1" + variant.suffix, {observation, options, 1, userPauseMs});
            registerCase(name + "/clients:1/backToBack" + variant.suffix, {observation, options, 1, 0});
            continue;
          }
          if(observation == Observation::boardWrite) {
            registerCase(name + variant.suffix, {observation, options, 1, userPauseMs});
            continue;
          }
          for(unsigned int clients : {1u, 16u}) {
            registerCase(name + "/clients:" + std::to_string(clients) + variant.suffix,
                         {observation, options, clients, userPauseMs});
          }
        }
      }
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
  return 0;
}
