// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

// What the server benchmarks report of their samples.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace bench {

  /** A duration in milliseconds. */
  inline double ms(std::chrono::steady_clock::duration d)
  {
    return std::chrono::duration<double, std::milli>(d).count();
  }

  /** The q-quantile of the samples (at least one), with linear interpolation between the sorted samples. */
  inline double quantile(std::vector<double> samples, double q)
  {
    std::sort(samples.begin(), samples.end());
    const double at = q * static_cast<double>(samples.size() - 1);
    const auto below = static_cast<std::size_t>(at);
    const std::size_t above = std::min(below + 1, samples.size() - 1);
    return samples[below] + (at - static_cast<double>(below)) * (samples[above] - samples[below]);
  }

  /**
   * Makes the median of the samples (milliseconds, at least one) the case's time, and reports it, their 99th
   * percentile, their extremes and their number as counters.
   */
  inline void reportSamples(benchmark::State& state, const std::vector<double>& samples)
  {
    const double median = quantile(samples, 0.5);
    state.SetIterationTime(median / 1e3);
    state.counters["median_ms"] = median;
    state.counters["p99_ms"] = quantile(samples, 0.99);
    state.counters["min_ms"] = *std::min_element(samples.begin(), samples.end());
    state.counters["max_ms"] = *std::max_element(samples.begin(), samples.end());
    state.counters["samples"] = static_cast<double>(samples.size());
  }

} // namespace bench
