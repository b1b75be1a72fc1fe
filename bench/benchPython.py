#!/usr/bin/env python3
# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
"""Times the Python module's array forms against the bare C++ loops of the same operations, side by side in one
process over the same numpy buffers, and the tables function against the bare sincos floor.

Usage: PYTHONPATH=BUILD/python:BUILD/bench benchPython.py [--repetitions N]
(scripts/bench.sh builds both modules in Release and runs this.) Each figure is the median of N interleaved samples.
"""
import argparse
import statistics
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import tessavo
import tessavoBenchLoops as bare

RANGES = ("computeSetpoint1AmplitudeRange", "computeSetpoint2AmplitudeRange", "computeSetpoint1PhaseRange",
          "computeSetpoint2PhaseRange")


def seconds(function, calls=1):
    start = time.perf_counter()
    for _ in range(calls):
        function()
    return (time.perf_counter() - start) / calls


def side_by_side(first, second, repetitions, calls=1):
    """Medians of interleaved samples of the two functions, so that both see the same state of the machine."""
    a, b = [], []
    for _ in range(repetitions):
        a.append(seconds(first, calls))
        b.append(seconds(second, calls))
    return statistics.median(a), statistics.median(b)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repetitions", type=int, default=11)
    parser.add_argument("--elements", type=int, default=10**6)
    args = parser.parse_args()
    n = args.elements

    # The mix of the C++ benchmark benchMultiFlattopLimits: about half of the ranges have no solution.
    rng = np.random.default_rng(6)
    a1, a2 = rng.uniform(0, 2, n), rng.uniform(0, 2, n)
    p1, p2 = rng.uniform(-400, 400, n), rng.uniform(-400, 400, n)
    t = rng.uniform(0, 2.5, n)
    limits = tessavo.MultiFlattopLimits(1.0)
    out, lower, upper = np.empty(n), np.empty(n), np.empty(n)

    print(f"{n} elements, median of {args.repetitions} interleaved samples")
    print("| operation | Python array form | bare C++ loop | ratio |")
    print("|---|---|---|---|")

    def report(name, python, cxx, unit, scale):
        print(f"| `{name}` | {python * scale:.1f} {unit} | {cxx * scale:.1f} {unit} | {python / cxx:.3f} |")

    module = lambda: limits.computeTransitionTime(tessavo.Setpoint(a1, p1), tessavo.Setpoint(a2, p2))
    loop = lambda: bare.computeTransitionTime(1.0, a1, p1, a2, p2, out)
    loop()
    assert np.array_equal(module(), out, equal_nan=True)  # the same operation is measured
    python, cxx = side_by_side(module, loop, args.repetitions)
    report("computeTransitionTime", python, cxx, "ns/element", 1e9 / n)

    for name in RANGES:
        module = lambda: getattr(limits, name)(tessavo.Setpoint(a1, p1), tessavo.Setpoint(a2, p2), t)
        loop = lambda: getattr(bare, name)(1.0, a1, p1, a2, p2, t, lower, upper)
        loop()
        first, second = module()
        assert np.array_equal(first, lower, equal_nan=True) and np.array_equal(second, upper, equal_nan=True)
        python, cxx = side_by_side(module, loop, args.repetitions)
        report(name, python, cxx, "ns/element", 1e9 / n)

    length = 16384
    cosine, sine = np.empty(length, np.float32), np.empty(length, np.float32)
    tables = lambda: tessavo.computeRotationTables(length, 360 / length, -0.5, 1.3, 12.5)
    floor = lambda: bare.tableFloor(cosine, sine, 360 / length, -0.5, 1.3, 12.5)
    floor()
    assert all(np.array_equal(x, y) for x, y in zip(tables(), (cosine, sine)))
    python, cxx = side_by_side(tables, floor, args.repetitions, calls=20)
    report(f"computeRotationTables({length})", python, cxx, "µs", 1e6)

    # The element loop runs without the GIL: threads over parts of an array run at once.
    threads = 4
    parts = [(tessavo.Setpoint(*x), tessavo.Setpoint(*y))
             for x, y in zip(zip(np.array_split(a1, threads), np.array_split(p1, threads)),
                             zip(np.array_split(a2, threads), np.array_split(p2, threads)))]
    one = lambda: [limits.computeTransitionTime(*part) for part in parts]
    with ThreadPoolExecutor(threads) as pool:
        many = lambda: list(pool.map(lambda part: limits.computeTransitionTime(*part), parts))
        serial, parallel = side_by_side(one, many, args.repetitions)
    print(f"\ncomputeTransitionTime over {threads} parts: {serial * 1e3:.1f} ms in one thread, "
          f"{parallel * 1e3:.1f} ms in {threads} threads ({serial / parallel:.2f} times as fast)")


if __name__ == "__main__":
    main()
