// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "Arguments.h"
#include "ClientSession.h"
#include "ControlSystems.h"
#include "Processes.h"
#include "ServerDeployment.h"
#include "Statistics.h"

#include <ChimeraTK/OneDRegisterAccessor.h>

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// How the costs of each server grow with the number of its rotations, what keeping its settings costs, and what a
// fleet of servers costs: the deployments are made by `tessavo deployment` from the example, as a user makes a
// station's (with the example's encryption and login where the control system has them), with the sharedMemoryDummy
// board. Each server is reached by its control system's own client (ClientSession.h), which its folder
// server/<cs>/bench registers (ControlSystems.h).
//
// <cs>/scale/rotations:N/tableLength:L: one server with N rotations "cavity1" … "cavityN" sharing the common
// calibration. It reports the start (ServerDeployment's Startup: until a client that tries from the start has read the
// first table, until its reads show the first pass, until every table is on the board), its memory, threads and CPU
// while idle for 10 s (and the part of it of the thread that writes the settings), the latency from one write of the
// common calibration's angle to all N tables on the board and to all N tables read by the client (all N in one request
// where the client has one, as a panel reads them, by a second session), measured at once from the write on, and the
// stop: from SIGTERM until the process has exited.
//
// <cs>/settings/rotations:N/writesPerSecond:W: one server of N rotations whose settings reach the disk within 100 ms
// of a change. Over 10 s each: idle; then three turns of W writes per second that give each rotation's scale the
// value it has (the same work for the server but for the settings, which do not change) and W writes per second that
// change the scales. It reports the server's CPU (user and system time of /proc/<pid>/stat) in each (the medians of
// the turns, and the median of each turn's difference), that of the thread that writes the settings alone, and how
// often the settings file was replaced (inotify on the deployment directory: the rename of tessavoServer.persist.new
// onto tessavoServer.persist), with the longest time between two replacements.
//
// <cs>/fleet/servers:S/rotations:N, for the control systems that register a fleet: S servers, each in its own
// directory, on its own ports, with its own board; one client writes the common calibration's angle to each in turn,
// and a sample ends when all S × N tables are on the boards.
//
// The time of a latency case is the median latency; each sample comes after a random pause of up to 100 ms, and the
// angle alternates between two values so that every write changes every table. Every case reports the load average
// at its start and end, and in its label the ApplicationCore library that the server loaded (LD_LIBRARY_PATH, which
// the servers inherit, chooses another build of the framework).
//
// --samples=N sets the latency cases' samples (200), --start_timeout=S how long a server may take until every table
// is on the board (1200 s: a server of 1000 rotations on ApplicationCore 04.08.00 as released takes minutes),
// --stop_timeout=S how long it may take to exit at SIGTERM (120 s), --control_system=NAME runs the cases of that
// control system alone (its name in ControlSystems.h, its folder below server/).

namespace {

  using bench::ms;
  using bench::quantile;
  using Clock = std::chrono::steady_clock;

  constexpr int warmUpSamples = 5;
  constexpr double userPauseMs = 100;
  constexpr auto settleTime = std::chrono::seconds(2);
  constexpr auto idleTime = std::chrono::seconds(10);
  constexpr auto burstTime = std::chrono::seconds(10);
  constexpr int settingsTurns = 3;
  constexpr auto sampleTimeout = std::chrono::seconds(30);
  constexpr double angles[2] = {30, 120};
  constexpr double pi = 3.141592653589793;
  const std::string commonAngle = "/Configuration/CommonCalibration/angle";
  const std::string settingsFile = "tessavoServer.persist";
  // The thread of the module that writes the settings, named by the framework ("AM_" and the class, cut at 15).
  const std::string settingsThread = "AM_SettingsWrit";

  long samples = 200;
  long startTimeoutSeconds = 1200;
  long stopTimeoutSeconds = 120;

  bench::DeploymentOptions deploymentOf(unsigned int rotations, unsigned int tableLength)
  {
    return {tableLength,
            rotations,
            true,
            true,
            std::chrono::seconds(startTimeoutSeconds),
            std::chrono::seconds(stopTimeoutSeconds)};
  }

  /** Element 0 of every cosine table for a common angle, with the deployments' first settings (scales 1, angles 0). */
  float firstElement(double angle)
  {
    return static_cast<float>(std::cos(-angle * pi / 180));
  }

  bool shows(float element, float expected)
  {
    return std::abs(element - expected) < 1e-6F;
  }

  /** The file of the ApplicationCore library that the process has mapped. */
  std::string applicationCoreOf(pid_t pid)
  {
    const std::string library = bench::mappedFile(pid, "libChimeraTK-ApplicationCore");
    return library.empty() ? "no ApplicationCore" : library;
  }

  std::string rotation(unsigned int i)
  {
    return "/cavity" + std::to_string(i + 1);
  }

  std::vector<std::string> cosineTables(unsigned int rotations)
  {
    std::vector<std::string> tables;
    for(unsigned int i = 0; i < rotations; ++i) {
      tables.push_back(rotation(i) + "/cosineTable");
    }
    return tables;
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

  /** The samples of the common calibration's latency, in milliseconds. */
  struct Latencies {
    std::vector<double> onBoard; ///< until all tables were on the board
    std::vector<double> read;    ///< until a read of all tables by the client showed them
    unsigned int failedReads{};
  };

  /**
   * One client writes the common calibration's angle, and a sample ends once all tables show it, on the board and
   * by a second client's reads, both watched at once from the write on. The sessions and the board's registers end
   * with it, before the server stops.
   */
  Latencies measureLatencies(const bench::ControlSystem& system, bench::ServerDeployment& server)
  {
    auto writer = system.openSession(server);
    auto reader = system.openSession(server);
    BoardTables board(server);
    const unsigned int rotations = server.options().instances;
    const std::vector<std::string> cosines = cosineTables(rotations);
    std::mt19937 random(rotations);
    std::uniform_real_distribution<double> pause(0, userPauseMs);
    Latencies latencies;
    for(int n = 0; n < warmUpSamples + samples; ++n) {
      std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(pause(random)));
      const double angle = angles[n % 2];
      const float expected = firstElement(angle);
      const auto start = Clock::now();
      writer->write(commonAngle, angle);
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
              const auto firsts = reader->readFirsts(cosines);
              return std::all_of(firsts.begin(), firsts.end(), [&](float f) { return shows(f, expected); });
            },
            start, system.name + "'s client");
      } catch(...) {
        boardPoll.join();
        throw;
      }
      const auto readDone = Clock::now();
      boardPoll.join();
      if(!boardError.empty()) {
        throw std::runtime_error(boardError);
      }
      if(n >= warmUpSamples) {
        latencies.onBoard.push_back(ms(boardDone - start));
        latencies.read.push_back(ms(readDone - start));
      }
    }
    latencies.failedReads = reader->failedReads();
    return latencies;
  }

  /** Stops the server and reports the time; what went wrong goes to standard error and into the label. */
  void reportStop(benchmark::State& state, bench::ServerDeployment& server, std::string label)
  {
    const bench::Stop stopped = server.stop();
    state.counters["stop_ms"] = ms(stopped.exited);
    if(!stopped.problems.empty()) {
      std::cerr << stopped.problems << std::endl;
      label += "; at the stop: " + stopped.problems.substr(0, stopped.problems.find(';'));
    }
    state.SetLabel(label);
  }

  void scale(benchmark::State& state, const bench::ControlSystem& system, unsigned int rotations,
             unsigned int tableLength)
  {
    for(auto _ : state) {
      try {
        state.counters["load_start"] = bench::loadAverage();
        const auto deployment = system.deploy(deploymentOf(rotations, tableLength));
        bench::ServerDeployment& server = *deployment;
        const double servingMs = ms(server.startup().serving);
        const double firstTableMs = ms(server.startup().firstTable);
        const double boardMs = ms(server.startup().board);

        std::this_thread::sleep_for(settleTime);
        const double cpuBefore = bench::cpuSeconds(server.pid());
        const double settingsBefore = bench::cpuSeconds(server.pid(), settingsThread);
        const auto idleStart = Clock::now();
        std::this_thread::sleep_for(idleTime);
        const double idleSeconds = std::chrono::duration<double>(Clock::now() - idleStart).count();
        const double idleCpu = 100 * (bench::cpuSeconds(server.pid()) - cpuBefore) / idleSeconds;
        const double idleSettingsCpu =
            100 * (bench::cpuSeconds(server.pid(), settingsThread) - settingsBefore) / idleSeconds;
        const bench::ProcessFigures figures = bench::figuresOf(server.pid());

        const Latencies latencies = measureLatencies(system, server);
        reportStop(state, server, applicationCoreOf(server.pid()));

        const std::vector<double>& onBoard = latencies.onBoard;
        const std::vector<double>& read = latencies.read;
        state.SetIterationTime(quantile(onBoard, 0.5) / 1e3);
        state.counters["serving_ms"] = servingMs;
        state.counters["firstTable_ms"] = firstTableMs;
        state.counters["allOnBoard_ms"] = boardMs;
        state.counters["rss_MiB"] = figures.rssMiB;
        state.counters["pss_MiB"] = figures.pssMiB;
        state.counters["serverThreads"] = figures.threads;
        state.counters["idleCpu_percent"] = idleCpu;
        state.counters["idleSettingsThreadCpu_percent"] = idleSettingsCpu;
        state.counters["board_median_ms"] = quantile(onBoard, 0.5);
        state.counters["board_p99_ms"] = quantile(onBoard, 0.99);
        state.counters["board_max_ms"] = *std::max_element(onBoard.begin(), onBoard.end());
        state.counters["read_median_ms"] = quantile(read, 0.5);
        state.counters["read_p99_ms"] = quantile(read, 0.99);
        state.counters["read_max_ms"] = *std::max_element(read.begin(), read.end());
        if(latencies.failedReads > 0) {
          state.counters["failed_reads"] = latencies.failedReads;
        }
        state.counters["load_end"] = bench::loadAverage();
      } catch(const std::exception& e) {
        state.SkipWithError(e.what());
        break;
      }
    }
  }

  /** The moments at which the server replaced its settings file, as inotify reports them. */
  class SettingsWrites {
   public:
    explicit SettingsWrites(const bench::ServerDeployment& deployment) : _fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
      const std::string directory = std::filesystem::path(deployment.file(settingsFile)).parent_path().string();
      if(_fd < 0 || ::inotify_add_watch(_fd, directory.c_str(), IN_MOVED_TO) < 0) {
        if(_fd >= 0) {
          ::close(_fd);
        }
        throw std::runtime_error("cannot watch " + directory + " with inotify");
      }
      _watcher = std::thread([this] { watch(); });
    }
    ~SettingsWrites()
    {
      _stop = true;
      _watcher.join();
      ::close(_fd);
    }
    SettingsWrites(const SettingsWrites&) = delete;
    SettingsWrites& operator=(const SettingsWrites&) = delete;

    /** The replacements from `begin` to `end`. */
    std::vector<Clock::time_point> between(Clock::time_point begin, Clock::time_point end)
    {
      std::lock_guard lock(_mutex);
      std::vector<Clock::time_point> times;
      std::copy_if(_times.begin(), _times.end(), std::back_inserter(times),
                   [&](Clock::time_point t) { return t >= begin && t < end; });
      return times;
    }

   private:
    void watch()
    {
      alignas(inotify_event) char buffer[4096];
      while(!_stop) {
        pollfd ready{_fd, POLLIN, 0};
        if(::poll(&ready, 1, 20) <= 0) {
          continue;
        }
        const auto now = Clock::now();
        const ssize_t length = ::read(_fd, buffer, sizeof buffer);
        for(ssize_t at = 0; at < length;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          if(event->len > 0 && settingsFile == event->name) {
            std::lock_guard lock(_mutex);
            _times.push_back(now);
          }
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
    }

    int _fd;
    std::atomic<bool> _stop{false};
    std::mutex _mutex;
    std::vector<Clock::time_point> _times;
    std::thread _watcher;
  };

  /** A phase of the settings case: the server's CPU (% of one core) and the settings file's writes per second. */
  struct Phase {
    double cpuPercent{};
    double settingsThreadCpuPercent{}; ///< the part of the thread that writes the settings
    double fileWritesPerSecond{};
    double writesPerSecond{}; ///< the client's
    double longestGapMs{};    ///< between two writes of the file, or from the phase's start to the first
  };

  /**
   * Over burstTime: writes `rate` times a second, to the rotations' scales in turn, the value `value(k)` of the k-th
   * write (none at a rate of 0); each write at its moment, or at once where the ones before took longer.
   */
  Phase measurePhase(bench::ServerDeployment& server, SettingsWrites& settings, bench::ClientSession* session,
                     double rate, const std::function<double(unsigned long)>& value)
  {
    const unsigned int rotations = server.options().instances;
    const double cpuBefore = bench::userAndSystemSeconds(server.pid());
    const double settingsBefore = bench::threadSeconds(server.pid(), settingsThread);
    const auto start = Clock::now();
    const auto end = start + burstTime;
    unsigned long written = 0;
    if(rate > 0) {
      const std::chrono::duration<double> period(1 / rate);
      for(auto next = start; next < end; next = start + std::chrono::duration_cast<Clock::duration>(written * period)) {
        std::this_thread::sleep_until(next);
        session->write(rotation(written % rotations) + "/scale", value(written));
        ++written;
      }
    }
    std::this_thread::sleep_until(end);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Phase phase{.cpuPercent = 100 * (bench::userAndSystemSeconds(server.pid()) - cpuBefore) / seconds,
                .settingsThreadCpuPercent =
                    100 * (bench::threadSeconds(server.pid(), settingsThread) - settingsBefore) / seconds,
                .writesPerSecond = static_cast<double>(written) / seconds};
    // A file write that a phase's last change caused comes within 100 ms of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto times = settings.between(start, end);
    phase.fileWritesPerSecond = static_cast<double>(times.size()) / seconds;
    auto previous = start;
    for(const auto t : times) {
      phase.longestGapMs = std::max(phase.longestGapMs, ms(t - previous));
      previous = t;
    }
    return phase;
  }

  /** The median of each phase's figure. */
  Phase medianOf(const std::vector<Phase>& phases)
  {
    auto median = [&](double Phase::*figure) {
      std::vector<double> values;
      for(const auto& phase : phases) {
        values.push_back(phase.*figure);
      }
      return quantile(values, 0.5);
    };
    Phase result{.cpuPercent = median(&Phase::cpuPercent),
                 .settingsThreadCpuPercent = median(&Phase::settingsThreadCpuPercent),
                 .fileWritesPerSecond = median(&Phase::fileWritesPerSecond),
                 .writesPerSecond = median(&Phase::writesPerSecond)};
    for(const auto& phase : phases) {
      result.longestGapMs = std::max(result.longestGapMs, phase.longestGapMs);
    }
    return result;
  }

  void settingsCost(benchmark::State& state, const bench::ControlSystem& system, unsigned int rotations, double rate)
  {
    for(auto _ : state) {
      try {
        state.counters["load_start"] = bench::loadAverage();
        const auto deployment = system.deploy(deploymentOf(rotations, 16));
        bench::ServerDeployment& server = *deployment;
        SettingsWrites settings(server);
        auto session = system.openSession(server);
        std::this_thread::sleep_for(settleTime);
        // The scales as written last; every one starts at 1.
        std::vector<double> scales(rotations, 1.0);
        const auto unchanged = [&](unsigned long k) { return scales[k % rotations]; };
        const auto changed = [&](unsigned long k) {
          double& scale = scales[k % rotations];
          scale = scale == 1.0 ? 0.5 : 1.0;
          return scale;
        };
        const Phase idle = measurePhase(server, settings, nullptr, 0, unchanged);
        // In turns, so that a change of the machine's load falls on both alike; their medians and the median of the
        // differences of each turn.
        std::vector<Phase> same;
        std::vector<Phase> changing;
        std::vector<double> costs;
        for(int turn = 0; turn < settingsTurns; ++turn) {
          same.push_back(measurePhase(server, settings, session.get(), rate, unchanged));
          changing.push_back(measurePhase(server, settings, session.get(), rate, changed));
          costs.push_back(changing.back().cpuPercent - same.back().cpuPercent);
        }
        const std::string framework = applicationCoreOf(server.pid());
        session.reset();
        reportStop(state, server, framework);

        const Phase sameMedian = medianOf(same);
        const Phase changingMedian = medianOf(changing);
        state.SetIterationTime(1e-3 * changingMedian.longestGapMs);
        for(const auto& [name, phase] :
            {std::pair{"idle", &idle}, {"same", &sameMedian}, {"changing", &changingMedian}}) {
          const std::string n = name;
          state.counters[n + "Cpu_percent"] = phase->cpuPercent;
          state.counters[n + "SettingsThreadCpu_percent"] = phase->settingsThreadCpuPercent;
          state.counters[n + "FileWrites_per_s"] = phase->fileWritesPerSecond;
          if(phase != &idle) {
            state.counters[n + "Writes_per_s"] = phase->writesPerSecond;
          }
        }
        state.counters["settingsCost_percent"] = quantile(costs, 0.5);
        state.counters["fileWriteGap_max_ms"] = changingMedian.longestGapMs;
        state.counters["load_end"] = bench::loadAverage();
      } catch(const std::exception& e) {
        state.SkipWithError(e.what());
        break;
      }
    }
  }

  void fleet(benchmark::State& state, const bench::ControlSystem& system, unsigned int servers, unsigned int rotations)
  {
    for(auto _ : state) {
      try {
        state.counters["load_start"] = bench::loadAverage();
        // One after the other, on this thread: a server is sent SIGTERM when the thread that started it ends.
        std::vector<std::unique_ptr<bench::ServerDeployment>> members;
        const auto fleetStart = Clock::now();
        for(unsigned int s = 0; s < servers; ++s) {
          members.push_back(system.deploy(deploymentOf(rotations, 16)));
        }
        const double fleetStartMs = ms(Clock::now() - fleetStart);
        std::this_thread::sleep_for(settleTime);
        bench::ProcessFigures total;
        for(const auto& member : members) {
          const auto figures = bench::figuresOf(member->pid());
          total.rssMiB += figures.rssMiB;
          total.pssMiB += figures.pssMiB;
          total.threads += figures.threads;
        }

        std::vector<std::unique_ptr<bench::ClientSession>> clients;
        std::vector<BoardTables> boards;
        for(const auto& member : members) {
          clients.push_back(system.openSession(*member));
          boards.emplace_back(*member);
        }
        std::mt19937 random(servers);
        std::uniform_real_distribution<double> pause(0, userPauseMs);
        std::vector<double> allOnBoards;
        std::vector<double> writes;
        for(int n = 0; n < warmUpSamples + samples / 4; ++n) {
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
        state.SetLabel(applicationCoreOf(members.front()->pid()));

        state.SetIterationTime(quantile(allOnBoards, 0.5) / 1e3);
        state.counters["start_ms"] = fleetStartMs;
        state.counters["rss_MiB"] = total.rssMiB;
        state.counters["pss_MiB"] = total.pssMiB;
        state.counters["serverThreads"] = total.threads;
        state.counters["writes_median_ms"] = quantile(writes, 0.5);
        state.counters["boards_median_ms"] = quantile(allOnBoards, 0.5);
        state.counters["boards_p99_ms"] = quantile(allOnBoards, 0.99);
        state.counters["boards_max_ms"] = *std::max_element(allOnBoards.begin(), allOnBoards.end());
        state.counters["load_end"] = bench::loadAverage();
      } catch(const std::exception& e) {
        state.SkipWithError(e.what());
        break;
      }
    }
  }

  void registerCases(const std::vector<const bench::ControlSystem*>& systems)
  {
    auto add = [](const std::string& name, auto run) {
      benchmark::RegisterBenchmark(name.c_str(), run)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    };
    for(const bench::ControlSystem* controlSystem : systems) {
      const bench::ControlSystem& system = *controlSystem;
      for(unsigned int rotations : {1u, 96u, 256u, 1000u}) {
        add(system.name + "/scale/rotations:" + std::to_string(rotations) + "/tableLength:16",
            [&system, rotations](benchmark::State& state) { scale(state, system, rotations, 16); });
      }
      add(system.name + "/settings/rotations:96/writesPerSecond:500",
          [&system](benchmark::State& state) { settingsCost(state, system, 96, 500); });
      if(system.fleet) {
        add(system.name + "/fleet/servers:32/rotations:96",
            [&system](benchmark::State& state) { fleet(state, system, 32, 96); });
      }
    }
  }

} // namespace

int main(int argc, char** argv)
{
  bench::ServerDeployment::handleStopSignals();
  if(!bench::takeNumberArgument(argc, argv, "--samples=", 1, 1000000, samples) ||
     !bench::takeNumberArgument(argc, argv, "--start_timeout=", 1, 86400, startTimeoutSeconds) ||
     !bench::takeNumberArgument(argc, argv, "--stop_timeout=", 1, 86400, stopTimeoutSeconds)) {
    return 1;
  }
  const std::vector<const bench::ControlSystem*> systems =
      bench::controlSystemsNamed(bench::takeTextArgument(argc, argv, "--control_system="));
  if(systems.empty()) {
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if(benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  registerCases(systems);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for(const bench::ControlSystem* system : systems) {
    if(system->closeClients) {
      system->closeClients();
    }
  }
  return 0;
}
