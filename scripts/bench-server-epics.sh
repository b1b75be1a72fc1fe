#!/usr/bin/env bash
# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# Builds tessavo-server-epics and its latency benchmark in Release against the real framework and runs the benchmark,
# three repetitions of each case, in a network namespace with only the loopback interface (the server and its clients
# take EPICS's default ports there); keeps the results as JSON next to the program. A run takes about 15 minutes.
# Arguments go to the benchmark program, for example --benchmark_filter=^ca/monitor or --benchmark_repetitions=1.
# TESSAVO_REAL_FRAMEWORK_PREFIX is where the real framework is installed (default ~/.cache/tessavo/applicationcore);
# TESSAVO_BENCH_SERVER_EPICS_BUILD_DIR the build directory (default build-bench-server-epics).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh

prefix=${TESSAVO_REAL_FRAMEWORK_PREFIX:-$HOME/.cache/tessavo/applicationcore}
if [ ! -d "$prefix/lib/cmake/ChimeraTK-ControlSystemAdapter-EPICS-IOC-Adapter" ]; then
  echo "No real framework with the EPICS IOC adapter in $prefix. Build it with" >&2
  echo "  bash ../shared/real-framework/build.sh $prefix" >&2
  echo "or set TESSAVO_REAL_FRAMEWORK_PREFIX to where it is installed." >&2
  exit 1
fi

ensure_packages cmake g++ libboost-dev libboost-thread-dev libbenchmark-dev libxml2-dev libcli11-dev iproute2

build=${TESSAVO_BENCH_SERVER_EPICS_BUILD_DIR:-build-bench-server-epics}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESSAVO_FRAMEWORK=system -DCMAKE_PREFIX_PATH="$prefix" \
  -DTESSAVO_BUILD_TESTS=OFF -DTESSAVO_BUILD_BENCHMARKS=ON -DTESSAVO_BUILD_SERVER_EPICS=ON -DTESSAVO_BUILD_TOOLS=ON \
  -DTESSAVO_BUILD_PYTHON=OFF -DTESSAVO_BUILD_DOCS=OFF
cmake --build "$build" --parallel "$(nproc)" --target benchServerEpics

echo "Machine: $(lscpu | sed -n 's/^Model name: *//p' | head -n 1), $(nproc) CPUs, load average $(cut -d ' ' -f 1-3 /proc/loadavg)"
namespace=(unshare --net)
[ "$(id -u)" -eq 0 ] || namespace+=(--map-root-user)
# The PV Access clients' notice that the namespace has no interface but lo is left out of the table.
"${namespace[@]}" sh -c 'ip link set lo up && exec "$@"' bench "$build/bench/benchServerEpics" \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_out="$build/bench/benchServerEpics.json" --benchmark_out_format=json "$@" 2>&1 |
  grep -v 'Failed to introspect interfaces\|only loopback found'
echo "Load average after the run: $(cut -d ' ' -f 1-3 /proc/loadavg)"
