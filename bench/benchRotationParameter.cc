// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "AllocationCounter.h"
#include "TableFloor.h"

#include "RotationTablesPaths.h"

#include "llrf/RotationParameter.h"
#include "llrf/RotationTables.h"

#include <ChimeraTK/ApplicationCore/ApplicationCore.h>
#include <ChimeraTK/ApplicationCore/TestFacility.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The table pass of RotationParameter through the framework, driven as a test drives it (write, step, read), and
// the bare loop of the same arithmetic that bounds it from below. Only the framework's public test interface is used,
// so this runs unchanged against the stand-in and against a real ApplicationCore.

namespace ctk = ChimeraTK;

namespace {

  using Clock = std::chrono::steady_clock;

  constexpr double sineFactor = -0.5;
  const std::string commonAngle = "/Configuration/CommonCalibration/angle";
  const std::string commonScale = "/Configuration/CommonCalibration/scale";

  // One turn over the table, so that sincos sees the same argument range at every length.
  double phaseStepFor(unsigned int length)
  {
    return 360.0 / length;
  }

  // The angle of update n: a new value every time, in the canonical range like a combined angle.
  double angleFor(std::int64_t n)
  {
    return static_cast<double>(n % 719) * 0.5 - 179.5;
  }

  double seconds(Clock::duration d)
  {
    return std::chrono::duration<double>(d).count();
  }

  // The median of samples, which may be reordered.
  double median(std::vector<double>& samples)
  {
    const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
    std::nth_element(samples.begin(), middle, samples.end());
    return *middle;
  }

  // `instances` modules "rp0", "rp1", … with tables of `length` elements.
  struct BenchApp : ctk::Application {
    BenchApp(int instances, unsigned int length, bool useCommonCalibration) : Application("TessavoBench")
    {
      for(int i = 0; i < instances; ++i) {
        modules.push_back(std::make_unique<llrf::RotationParameter>(
            this, "rp" + std::to_string(i), "", length, phaseStepFor(length), sineFactor, useCommonCalibration));
      }
    }
    ~BenchApp() override { shutdown(); }

    std::vector<std::unique_ptr<llrf::RotationParameter>> modules;
  };

  // A running application, and the control-system ends of the angle that is updated and of every table.
  class Rig {
   public:
    Rig(int instances, unsigned int length, bool useCommonCalibration)
        : _app(instances, length, useCommonCalibration), _test(_app),
          _angle(_test.getScalar<double>(useCommonCalibration ? commonAngle : "/rp0/angle"))
    {
      for(int i = 0; i < instances; ++i) {
        const std::string module = "/rp" + std::to_string(i);
        _test.setScalarDefault<double>(module + "/scale", 1.0);
        _tables.push_back(_test.getArray<float>(module + "/sineTable"));
        _tables.push_back(_test.getArray<float>(module + "/cosineTable"));
      }
      if(useCommonCalibration) {
        _test.setScalarDefault<double>(commonScale, 1.0);
      }
      _test.runApplication();
    }

    /** One angle update, until every table has been published and taken over; false if one was not published. */
    bool update(double angle)
    {
      _angle.setAndWrite(angle);
      _test.stepApplication();
      bool published = true;
      for(auto& table : _tables) {
        published = table.readLatest() && published;
      }
      return published;
    }

   private:
    BenchApp _app;
    ctk::TestFacility _test;
    ctk::ScalarRegisterAccessor<double> _angle;
    std::vector<ctk::OneDRegisterAccessor<float>> _tables;
  };

  // Heap allocations per iteration of a benchmark loop, in total and outside the benchmark's own thread (that is
  // in the module threads and anything else the framework runs).
  class AllocationsPerIteration {
   public:
    AllocationsPerIteration() : _start(bench::allocationCount()) {}

    void report(benchmark::State& state) const
    {
      const auto end = bench::allocationCount();
      const auto iterations = static_cast<double>(state.iterations());
      const auto all = static_cast<double>(end.allThreads - _start.allThreads);
      const auto own = static_cast<double>(end.thisThread - _start.thisThread);
      state.counters["allocs"] = all / iterations;
      state.counters["appAllocs"] = (all - own) / iterations;
    }

   private:
    bench::AllocationCount _start;
  };

  void tableFloor(benchmark::State& state)
  {
    const auto length = static_cast<unsigned int>(state.range(0));
    std::vector<float> sine(length);
    std::vector<float> cosine(length);
    std::int64_t n = 0;
    for(auto _ : state) {
      bench::tableFloor(sine.data(), cosine.data(), length, phaseStepFor(length), sineFactor, 1.0, angleFor(n++));
      benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * length);
  }

  using TableFunction = std::function<void(std::span<float> cosine, std::span<float> sine, double angle)>;

  // A table function and the floor loop on the same tables, in alternation (in turn first and second), each timed on
  // its own; "perFloor" is the ratio of their medians, "us" and "floor_us" the medians.
  void againstFloor(benchmark::State& state, const TableFunction& tables)
  {
    const auto length = static_cast<unsigned int>(state.range(0));
    std::vector<float> sine(length);
    std::vector<float> cosine(length);
    std::vector<double> times;
    std::vector<double> floors;
    times.reserve(static_cast<std::size_t>(state.max_iterations));
    floors.reserve(static_cast<std::size_t>(state.max_iterations));

    std::int64_t n = 0;
    const AllocationsPerIteration allocations;
    for(auto _ : state) {
      const double angle = angleFor(n);
      for(int turn = 0; turn < 2; ++turn) {
        const auto start = Clock::now();
        if((turn == 0) == (n % 2 == 0)) {
          tables(cosine, sine, angle);
          benchmark::ClobberMemory();
          times.push_back(seconds(Clock::now() - start));
        } else {
          bench::tableFloor(sine.data(), cosine.data(), length, phaseStepFor(length), sineFactor, 1.0, angle);
          benchmark::ClobberMemory();
          floors.push_back(seconds(Clock::now() - start));
        }
      }
      ++n;
    }
    allocations.report(state);

    state.SetItemsProcessed(state.iterations() * length);
    if(!times.empty()) {
      const double time = median(times);
      const double floor = median(floors);
      state.counters["us"] = time * 1e6;
      state.counters["floor_us"] = floor * 1e6;
      state.counters["perFloor"] = time / floor;
    }
  }

  // llrf::computeRotationTables(), with the path it picks on this machine.
  void tablesAgainstFloor(benchmark::State& state)
  {
    againstFloor(state, [length = static_cast<unsigned int>(state.range(0))](std::span<float> cosine,
                                                                             std::span<float> sine, double angle) {
      llrf::computeRotationTables(phaseStepFor(length), sineFactor, 1.0, angle, cosine, sine);
    });
  }

  // One path of the table function, also one that computeRotationTables() would not pick here.
  void pathAgainstFloor(benchmark::State& state, std::string_view name)
  {
    const auto paths = llrf::detail::rotationTablesPaths();
    const auto path = std::find_if(paths.begin(), paths.end(), [name](const auto& p) { return p.name == name; });
    if(path == paths.end() || !path->runsHere()) {
      state.SkipWithError("the library has no such path, or this CPU cannot run it");
      return;
    }
    againstFloor(state, [length = static_cast<unsigned int>(state.range(0)),
                         path](std::span<float> cosine, std::span<float> sine, double angle) {
      path->compute({phaseStepFor(length), sineFactor, 1.0, angle, cosine.data(), sine.data(), cosine.size()});
    });
  }

  // One update of a running module's angle until both tables are published: validate, compute, two writes, and
  // the framework's delivery. After each pass, with the clock paused, the bare loop computes the same tables, so
  // that both see the same machine; "passPerFloor" is the ratio of their medians.
  void tablePass(benchmark::State& state)
  {
    const auto length = static_cast<unsigned int>(state.range(0));
    Rig rig(1, length, false);
    std::vector<float> sine(length);
    std::vector<float> cosine(length);
    std::vector<double> passes;
    std::vector<double> floors;
    passes.reserve(static_cast<std::size_t>(state.max_iterations));
    floors.reserve(static_cast<std::size_t>(state.max_iterations));

    std::int64_t n = 0;
    const AllocationsPerIteration allocations;
    for(auto _ : state) {
      const double angle = angleFor(n++);
      const auto start = Clock::now();
      if(!rig.update(angle)) {
        state.SkipWithError("a table was not published");
        break;
      }
      const auto published = Clock::now();
      state.PauseTiming();
      const auto floorStart = Clock::now();
      bench::tableFloor(sine.data(), cosine.data(), length, phaseStepFor(length), sineFactor, 1.0, angle);
      benchmark::ClobberMemory();
      floors.push_back(seconds(Clock::now() - floorStart));
      passes.push_back(seconds(published - start));
      state.ResumeTiming();
    }
    allocations.report(state);

    state.SetItemsProcessed(state.iterations() * length);
    if(!passes.empty()) {
      const double pass = median(passes);
      const double floor = median(floors);
      state.counters["pass_us"] = pass * 1e6;
      state.counters["floor_us"] = floor * 1e6;
      state.counters["passPerFloor"] = pass / floor;
    }
  }

  // The fixed cost of one update: a one-element table, so that nearly all of the time is the framework's and the
  // module's own per-update work. Reports the median, 99th percentile and worst single update besides the mean.
  void updateLatency(benchmark::State& state)
  {
    Rig rig(1, 1, false);
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(state.max_iterations));

    std::int64_t n = 0;
    const AllocationsPerIteration allocations;
    for(auto _ : state) {
      const auto start = Clock::now();
      if(!rig.update(angleFor(n++))) {
        state.SkipWithError("a table was not published");
        break;
      }
      latencies.push_back(seconds(Clock::now() - start));
    }
    allocations.report(state);

    if(!latencies.empty()) {
      std::sort(latencies.begin(), latencies.end());
      const auto at = [&](double quantile) {
        return latencies[static_cast<std::size_t>(quantile * static_cast<double>(latencies.size() - 1))] * 1e6;
      };
      state.counters["p50_us"] = at(0.5);
      state.counters["p99_us"] = at(0.99);
      state.counters["max_us"] = latencies.back() * 1e6;
    }
  }

  // What any update costs at least when a module runs in a thread of its own: a round trip to a waiting thread
  // and back through a mutex and two condition variables, with no work in between.
  void threadHandoff(benchmark::State& state)
  {
    std::mutex mutex;
    std::condition_variable toWorker;
    std::condition_variable toCaller;
    std::uint64_t requested = 0;
    std::uint64_t answered = 0;
    bool stop = false;
    std::thread worker([&] {
      std::unique_lock lock(mutex);
      while(true) {
        toWorker.wait(lock, [&] { return stop || requested != answered; });
        if(stop) {
          return;
        }
        answered = requested;
        toCaller.notify_one();
      }
    });

    for(auto _ : state) {
      std::unique_lock lock(mutex);
      ++requested;
      toWorker.notify_one();
      toCaller.wait(lock, [&] { return answered == requested; });
    }

    {
      const std::lock_guard lock(mutex);
      stop = true;
    }
    toWorker.notify_one();
    worker.join();
  }

  // One update of the common calibration angle feeding every instance, until all their tables are published.
  void commonUpdate(benchmark::State& state)
  {
    constexpr unsigned int length = 2048;
    const auto instances = static_cast<int>(state.range(0));
    Rig rig(instances, length, true);

    std::int64_t n = 0;
    const AllocationsPerIteration allocations;
    for(auto _ : state) {
      if(!rig.update(angleFor(n++))) {
        state.SkipWithError("a table was not published");
        break;
      }
    }
    allocations.report(state);

    state.SetItemsProcessed(state.iterations() * instances * length);
    state.counters["perInstance"] =
        benchmark::Counter(instances, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  }

} // namespace

BENCHMARK(tableFloor)->Arg(256)->Arg(2048)->Arg(16384)->Arg(65536)->Unit(benchmark::kMicrosecond);
BENCHMARK(tablesAgainstFloor)
    ->Arg(256)
    ->Arg(2048)
    ->Arg(16384)
    ->Arg(65536)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(pathAgainstFloor, sse2, "sse2")->Arg(2048)->Arg(16384)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(pathAgainstFloor, avx2, "avx2")->Arg(2048)->Arg(16384)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(tablePass)->Arg(256)->Arg(2048)->Arg(16384)->Arg(65536)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(updateLatency)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(threadHandoff)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(commonUpdate)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
