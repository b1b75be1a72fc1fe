// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "OpcUaClient.h"
#include "ServerDeployment.h"
#include "Statistics.h"

#include <ChimeraTK/OneDRegisterAccessor.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// How the costs of tessavo-server grow with the number of its rotations, and what a fleet of servers costs: the
// deployments are made by `tessavo deployment` from the example (encrypted, with login and the sharedMemoryDummy
// board), as a user makes a station's.
//
// scale/rotations:N/tableLength:L: one server with N rotations "cavity1" … "cavityN" sharing the common calibration.
// It reports the start (until it listens, until a client reads the first table over OPC UA, until every table is on
// the board), its memory, threads and CPU while idle for 10 s, and the latency from one write of the common
// calibration's angle to all N tables on the board and to all N tables read over OPC UA (one Read of the N tables, as
// a panel reads them, by a second session), measured at once from the write on.
//
// fleet/servers:S/rotations:N: S such servers, each in its own directory, on its own port, with its own board; one
// client writes the common calibration's angle to each in turn, and a sample ends when all S × N tables are on the
// boards.
//
// The time of a case is the median latency; each sample comes after a random pause of up to 100 ms, and the angle
// alternates between two values so that every write changes every table.

namespace {

  using bench::ms;
  using bench::quantile;
  using Clock = std::chrono::steady_clock;

  constexpr int warmUpSamples = 5;
  constexpr double userPauseMs = 100;
  constexpr auto idleTime = std::chrono::seconds(10);
  constexpr auto sampleTimeout = std::chrono::seconds(30);
  constexpr double angles[2] = {30, 120};
  constexpr double pi = 3.141592653589793;
  const std::string commonAngle = "tessavoServer/Configuration/CommonCalibration/angle";

  /** Element 0 of every cosine table for a common angle, with the deployments' first settings (scales 1, angles 0). */
  float firstElement(double angle)
  {
    return static_cast<float>(std::cos(-angle * pi / 180));
  }

  /** The number in a line "Key: value ..." of a /proc file, or -1. */
  double procField(const std::string& file, const std::string& key)
  {
    std::ifstream in(file);
    for(std::string line; std::getline(in, line);) {
      if(line.starts_with(key + ":")) {
        return std::stod(line.substr(key.size() + 1));
      }
    }
    return -1;
  }

  /** The CPU time of all threads of a process, from their scheduler statistics (nanoseconds, not clock ticks). */
  double cpuSeconds(pid_t pid)
  {
    double total = 0;
    std::error_code error;
    for(const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
      std::ifstream in(task.path() / "schedstat");
      double ns = 0;
      if(in >> ns) {
        total += ns;
      }
    }
    return total / 1e9;
  }

  /** What a server's process holds: resident and proportional memory in MiB (libraries shared by a fleet count once in
   * the proportional set), and threads. */
  struct ProcessFigures {
    double rssMiB{};
    double pssMiB{};
    double threads{};
  };

  ProcessFigures figuresOf(pid_t pid)
  {
    const std::string proc = "/proc/" + std::to_string(pid);
    return {procField(proc + "/status", "VmRSS") / 1024, procField(proc + "/smaps_rollup", "Pss") / 1024,
            procField(proc + "/status", "Threads")};
  }

  std::string rotation(unsigned int i)
  {
    return "cavity" + std::to_string(i + 1);
  }

  /** Element 0 of every cosine table on one server's board, read from its shared memory in this process. */
  class BoardTables {
   public:
    explicit BoardTables(bench::ServerDeployment& deployment)
    {
      for(unsigned int i = 0; i < deployment.options().instances; ++i) {
        _registers.push_back(deployment.board().getOneDRegisterAccessor<double>(
            "ROTATION/CAVITY" + std::to_string(i + 1) + "_COSINE", 1));
      }
    }

    /** Reads the tables that did not show `expected` yet; true once all have. */
    bool show(float expected, std::vector<bool>& shown)
    {
      bool all = true;
      for(std::size_t i = 0; i < _registers.size(); ++i) {
        if(!shown[i]) {
          _registers[i].read();
          shown[i] = std::abs(_registers[i][0] - expected) < 1e-4;
          all = all && shown[i];
        }
      }
      return all;
    }

    [[nodiscard]] std::size_t size() const { return _registers.size(); }

   private:
    std::vector<ChimeraTK::OneDRegisterAccessor<double>> _registers;
  };

  /** Polls until `done()` or the sample's deadline, which throws naming `what`. */
  template <typename Done>
  void waitUntil(Done done, Clock::time_point start, const std::string& what)
  {
    while(!done()) {
      if(Clock::now() - start > sampleTimeout) {
        throw std::runtime_error(what + " did not show the new common calibration");
      }
    }
  }

  void scale(benchmark::State& state, unsigned int rotations, unsigned int tableLength, int samples)
  {
    for(auto _ : state) {
      try {
        // A client reads the first table as soon as the server listens.
        double firstTableMs = 0;
        const std::string firstCosine = "tessavoServer/" + rotation(0) + "/cosineTable";
        bench::ServerDeployment server({tableLength, rotations}, [&](bench::ServerDeployment& starting) {
          bench::Client early(starting);
          while(early.readFirst(firstCosine, tableLength) != 1.0f) {
            if(starting.sinceStart() > sampleTimeout) {
              throw std::runtime_error("the first table was not served");
            }
          }
          firstTableMs = ms(starting.sinceStart());
        });
        const double listeningMs = ms(server.startup().listening);
        const double boardMs = ms(server.startup().board);

        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double cpuBefore = cpuSeconds(server.pid());
        const auto idleStart = Clock::now();
        std::this_thread::sleep_for(idleTime);
        const double idleCpu = 100 * (cpuSeconds(server.pid()) - cpuBefore) /
                               std::chrono::duration<double>(Clock::now() - idleStart).count();
        const ProcessFigures figures = figuresOf(server.pid());

        bench::Client writer(server);
        bench::Client reader(server);
        BoardTables board(server);
        std::vector<std::string> cosines;
        for(unsigned int i = 0; i < rotations; ++i) {
          cosines.push_back("tessavoServer/" + rotation(i) + "/cosineTable");
        }
        std::mt19937 random(rotations);
        std::uniform_real_distribution<double> pause(0, userPauseMs);
        std::vector<double> onBoard;
        std::vector<double> overOpcUa;
        for(int n = 0; n < warmUpSamples + samples; ++n) {
          std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(pause(random)));
          const double angle = angles[n % 2];
          const float expected = firstElement(angle);
          const auto start = Clock::now();
          writer.write(commonAngle, angle);
          Clock::time_point boardDone;
          std::string boardError;
          std::thread boardPoll([&] {
            try {
              std::vector<bool> shown(board.size());
              waitUntil([&] { return board.show(expected, shown); }, start, "the board");
              boardDone = Clock::now();
            } catch(const std::exception& e) {
              boardError = e.what();
            }
          });
          try {
            waitUntil(
                [&] {
                  const auto firsts = reader.readFirsts(cosines, tableLength);
                  return std::all_of(firsts.begin(), firsts.end(), [&](float f) { return f == expected; });
                },
                start, "OPC UA");
          } catch(...) {
            boardPoll.join();
            throw;
          }
          const auto opcUaDone = Clock::now();
          boardPoll.join();
          if(!boardError.empty()) {
            throw std::runtime_error(boardError);
          }
          if(n >= warmUpSamples) {
            onBoard.push_back(ms(boardDone - start));
            overOpcUa.push_back(ms(opcUaDone - start));
          }
        }

        state.SetIterationTime(quantile(onBoard, 0.5) / 1e3);
        state.counters["listening_ms"] = listeningMs;
        state.counters["firstTable_ms"] = firstTableMs;
        state.counters["allOnBoard_ms"] = boardMs;
        state.counters["rss_MiB"] = figures.rssMiB;
        state.counters["pss_MiB"] = figures.pssMiB;
        state.counters["serverThreads"] = figures.threads;
        state.counters["idleCpu_percent"] = idleCpu;
        state.counters["board_median_ms"] = quantile(onBoard, 0.5);
        state.counters["board_p99_ms"] = quantile(onBoard, 0.99);
        state.counters["board_max_ms"] = *std::max_element(onBoard.begin(), onBoard.end());
        state.counters["opcua_median_ms"] = quantile(overOpcUa, 0.5);
        state.counters["opcua_p99_ms"] = quantile(overOpcUa, 0.99);
        state.counters["opcua_max_ms"] = *std::max_element(overOpcUa.begin(), overOpcUa.end());
      } catch(const std::exception& e) {
        state.SkipWithError(e.what());
        break;
      }
    }
  }

  void fleet(benchmark::State& state, unsigned int servers, unsigned int rotations, int samples)
  {
    for(auto _ : state) {
      try {
        // One after the other, on this thread: a server is sent SIGTERM when the thread that started it ends.
        std::vector<std::unique_ptr<bench::ServerDeployment>> members;
        const auto fleetStart = Clock::now();
        for(unsigned int s = 0; s < servers; ++s) {
          members.push_back(std::make_unique<bench::ServerDeployment>(bench::DeploymentOptions{16, rotations}));
        }
        const double fleetStartMs = ms(Clock::now() - fleetStart);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        ProcessFigures total;
        for(const auto& member : members) {
          const auto figures = figuresOf(member->pid());
          total.rssMiB += figures.rssMiB;
          total.pssMiB += figures.pssMiB;
          total.threads += figures.threads;
        }

        std::vector<std::unique_ptr<bench::Client>> clients;
        std::vector<BoardTables> boards;
        for(const auto& member : members) {
          clients.push_back(std::make_unique<bench::Client>(*member));
          boards.emplace_back(*member);
        }
        std::mt19937 random(servers);
        std::uniform_real_distribution<double> pause(0, userPauseMs);
        std::vector<double> allOnBoards;
        std::vector<double> writes;
        for(int n = 0; n < warmUpSamples + samples; ++n) {
          std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(pause(random)));
          const double angle = angles[n % 2];
          const float expected = firstElement(angle);
          const auto start = Clock::now();
          for(auto& client : clients) {
            client->write(commonAngle, angle);
          }
          const auto written = Clock::now();
          std::vector<std::vector<bool>> shown;
          for(const auto& board : boards) {
            shown.emplace_back(board.size());
          }
          waitUntil(
              [&] {
                bool all = true;
                for(std::size_t s = 0; s < boards.size(); ++s) {
                  all = boards[s].show(expected, shown[s]) && all;
                }
                return all;
              },
              start, "the boards");
          if(n >= warmUpSamples) {
            allOnBoards.push_back(ms(Clock::now() - start));
            writes.push_back(ms(written - start));
          }
        }

        state.SetIterationTime(quantile(allOnBoards, 0.5) / 1e3);
        state.counters["start_ms"] = fleetStartMs;
        state.counters["rss_MiB"] = total.rssMiB;
        state.counters["pss_MiB"] = total.pssMiB;
        state.counters["serverThreads"] = total.threads;
        state.counters["writes_median_ms"] = quantile(writes, 0.5);
        state.counters["boards_median_ms"] = quantile(allOnBoards, 0.5);
        state.counters["boards_p99_ms"] = quantile(allOnBoards, 0.99);
        state.counters["boards_max_ms"] = *std::max_element(allOnBoards.begin(), allOnBoards.end());
      } catch(const std::exception& e) {
        state.SkipWithError(e.what());
        break;
      }
    }
  }

  void registerCases()
  {
    auto add = [](const std::string& name, auto run) {
      benchmark::RegisterBenchmark(name.c_str(), run)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    };
    for(unsigned int rotations : {1u, 8u, 32u, 96u, 256u}) {
      add("scale/rotations:" + std::to_string(rotations) + "/tableLength:16",
          [rotations](benchmark::State& state) { scale(state, rotations, 16, 200); });
    }
    add("scale/rotations:96/tableLength:2048", [](benchmark::State& state) { scale(state, 96, 2048, 200); });
    add("fleet/servers:32/rotations:96", [](benchmark::State& state) { fleet(state, 32, 96, 50); });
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
  benchmark::Shutdown();
  return 0;
}
