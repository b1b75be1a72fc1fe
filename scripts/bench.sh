#!/usr/bin/env bash
# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# Builds in Release and runs every benchmark, five repetitions each, and keeps the results as JSON next to the
# programs. Arguments go to each benchmark program, for example --benchmark_filter=tablePass.
# TESSAVO_FRAMEWORK (auto, system or standin) chooses the framework as in CMake; TESSAVO_BENCH_BUILD_DIR the build
# directory (default build-bench, its own, since it is configured without tests).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh

ensure_packages cmake g++ libboost-dev libboost-thread-dev libbenchmark-dev libsleef-dev python3-dev pybind11-dev python3-numpy \
  libcli11-dev libxml2-dev

build=${TESSAVO_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESSAVO_FRAMEWORK="${TESSAVO_FRAMEWORK:-auto}" \
  -DTESSAVO_BUILD_TESTS=OFF -DTESSAVO_BUILD_BENCHMARKS=ON
cmake --build "$build" --parallel "$(build_jobs)" --target benchRotationParameter benchMultiFlattopLimits \
  tessavoPython tessavoBenchLoops

echo "Machine: $(lscpu | sed -n 's/^Model name: *//p' | head -n 1), $(nproc) CPUs"
for program in benchRotationParameter benchMultiFlattopLimits; do
  "$build/bench/$program" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_out="$build/bench/$program.json" --benchmark_out_format=json "$@"
done
python=$(sed -n 's/^Python3_EXECUTABLE:FILEPATH=//p' "$build/CMakeCache.txt")
PYTHONPATH="$build/python:$build/bench" "$python" bench/benchPython.py
