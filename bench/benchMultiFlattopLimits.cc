// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "llrf/MultiFlattopLimits.h"
#include "llrf/Phase.h"

#include <benchmark/benchmark.h>

#include <complex>
#include <random>
#include <stdexcept>
#include <vector>

// Cost per call of the stateless calculations, each over the same fixed mix of inputs.

namespace {

  constexpr double pi = 3.141592653589793;
  constexpr llrf::MultiFlattopLimits limits{1.0};

  struct Case {
    llrf::Setpoint setpoint1;
    llrf::Setpoint setpoint2;
    double transitionTime;
  };

  // Seeded, so every run sees the same inputs: about half of the ranges have no solution, some phase ranges are
  // the whole circle, phases go beyond a turn. A few degenerate cases are added by hand.
  const std::vector<Case>& cases()
  {
    static const std::vector<Case> all = [] {
      std::vector<Case> mix{
          {{1.0, 0.0}, {1.0, 0.0}, 0.0},   {{1.0, 0.0}, {1.0, 360.0}, 0.5}, {{0.5, 10.0}, {0.0, 0.0}, 0.5},
          {{1.0, 90.0}, {1.0, 90.0}, 0.5}, {{1.0, 0.0}, {1.5, 30.0}, 0.5},  {{1.0, 0.0}, {1.0, 30.0}, 2.0},
      };
      std::mt19937_64 random(6);
      std::uniform_real_distribution<double> amplitude(0.0, 2.0);
      std::uniform_real_distribution<double> phase(-400.0, 400.0);
      std::uniform_real_distribution<double> time(0.0, 2.5);
      while(mix.size() < 256) {
        const llrf::Setpoint a{amplitude(random), phase(random)};
        const llrf::Setpoint b{amplitude(random), phase(random)};
        mix.push_back({a, b, time(random)});
      }
      return mix;
    }();
    return all;
  }

  template <typename Operation>
  void overCases(benchmark::State& state, Operation operation)
  {
    const auto& all = cases();
    for(auto _ : state) {
      for(const auto& c : all) {
        benchmark::DoNotOptimize(operation(c));
      }
    }
    const auto calls = static_cast<double>(all.size());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(all.size()));
    state.counters["perCall"] =
        benchmark::Counter(calls, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  }

  // The transition time as one would first write it with the standard complex type, for comparison. Out of line
  // like the library's operation, and with the same radius check.
  [[gnu::noinline]] double polarTransitionTime(double radius, const llrf::Setpoint& a, const llrf::Setpoint& b)
  {
    if(radius <= 0.0) {
      throw std::invalid_argument("radius must be larger than 0");
    }
    const auto za = std::polar(a.amplitude, a.phase / 180.0 * pi);
    const auto zb = std::polar(b.amplitude, b.phase / 180.0 * pi);
    return std::abs(zb - za) / radius;
  }

  void canonicalPhase(benchmark::State& state)
  {
    std::vector<double> phases{180.0, -180.0, 540.0, -540.0, 360.0, -0.0, 1e20, -1e20};
    std::mt19937_64 random(6);
    std::uniform_real_distribution<double> wide(-1000.0, 1000.0);
    std::uniform_real_distribution<double> near(-180.0, 180.0);
    while(phases.size() < 256) {
      phases.push_back(phases.size() % 2 == 0 ? wide(random) : near(random));
    }
    for(auto _ : state) {
      for(const double phase : phases) {
        benchmark::DoNotOptimize(llrf::canonicalPhaseDefinition(phase));
      }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(phases.size()));
    state.counters["perCall"] =
        benchmark::Counter(static_cast<double>(phases.size()),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  }

} // namespace

BENCHMARK_CAPTURE(overCases, computeTransitionTime,
                  [](const Case& c) { return limits.computeTransitionTime(c.setpoint1, c.setpoint2); });
BENCHMARK_CAPTURE(overCases, polarTransitionTime,
                  [](const Case& c) { return polarTransitionTime(limits.radius, c.setpoint1, c.setpoint2); });
BENCHMARK_CAPTURE(overCases, computeSetpoint1AmplitudeRange, [](const Case& c) {
  return limits.computeSetpoint1AmplitudeRange(c.setpoint1, c.setpoint2, c.transitionTime);
});
BENCHMARK_CAPTURE(overCases, computeSetpoint2AmplitudeRange, [](const Case& c) {
  return limits.computeSetpoint2AmplitudeRange(c.setpoint1, c.setpoint2, c.transitionTime);
});
BENCHMARK_CAPTURE(overCases, computeSetpoint1PhaseRange, [](const Case& c) {
  return limits.computeSetpoint1PhaseRange(c.setpoint1, c.setpoint2, c.transitionTime);
});
BENCHMARK_CAPTURE(overCases, computeSetpoint2PhaseRange, [](const Case& c) {
  return limits.computeSetpoint2PhaseRange(c.setpoint1, c.setpoint2, c.transitionTime);
});
BENCHMARK(canonicalPhase);

BENCHMARK_MAIN();
