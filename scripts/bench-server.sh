#!/usr/bin/env bash
# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# Builds the servers and their benchmarks in Release against the real framework and runs one, which starts the servers
# in temporary deployments of their own; keeps the results as JSON next to the program (benchServerLatency.json,
# benchServerLatency-CS.json, benchServerScale.json, benchServerScale-CS.json). CS is a control system whose folder
# server/CS has a part of the benchmarks (server/CS/bench; its controlsystem.sh says what its mode needs).
#   bash scripts/bench-server.sh [latency] [ARGUMENTS]  the latencies of every server that is built, over its control
#                                                       system and to the board, three repetitions of each case
#                                                       (benchServerLatency: 10 to 25 minutes a server)
#   bash scripts/bench-server.sh CS [ARGUMENTS]         the same for the server of CS alone (its clients' cases,
#                                                       docs/performance.md)
#   bash scripts/bench-server.sh scale [CS] [ARGUMENTS] every server that is built, or with CS that one alone, with 1
#                                                       to 1000 rotations, the cost of its settings, and a fleet of 32
#                                                       servers where the control system has one (benchServerScale,
#                                                       about 4 minutes a server, up to 15 on an ApplicationCore as
#                                                       released; benchServerScale[-CS].json)
# ARGUMENTS go to the benchmark program, for example --benchmark_filter=^tango/read (which narrows the mode's cases),
# --benchmark_repetitions=1, --benchmark_out=FILE (in place of the mode's) or --samples=10 (samples per client, 200 by
# default); the scale mode's also --start_timeout=S and --stop_timeout=S (1200 s and 120 s).
# The programs run in a network namespace with only the loopback interface: some servers listen on every interface.
# TESSAVO_REAL_FRAMEWORK_PREFIX is where the real framework is installed (default ~/.cache/tessavo/applicationcore);
# TESSAVO_BENCH_SERVER_BUILD_DIR the build directory (default build-bench-server); CMAKE_BUILD_PARALLEL_LEVEL, where
# set, the number of jobs of the build (default: one per CPU); TESSAVO_BENCH_SERVER_LIBRARY_PATH, where set, the
# LD_LIBRARY_PATH that the benchmark and the servers it starts run with, for example the lib directory of another
# build of the framework's libraries to measure the same servers on (the scale cases name in their label the
# ApplicationCore library that the server loaded).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh

program=benchServerLatency
results=benchServerLatency
options=(--benchmark_repetitions=3 --benchmark_report_aggregates_only=true)
controlSystems=()
for folder in server/*/bench; do
  controlSystems+=("$(basename "$(dirname "$folder")")")
done
isControlSystem() {
  [[ " ${controlSystems[*]} " == *" ${1:-} "* ]]
}
# The framework's package that the mode needs, the server that it builds in any case and what that needs: for every
# server ApplicationCore and every control system's packages.
needs=ChimeraTK-ApplicationCore
servers=()
benchControlSystems=("${controlSystems[@]}")
# One control system's server alone.
serverOf() {
  # shellcheck source=/dev/null
  . "server/$1/controlsystem.sh"
  # shellcheck disable=SC2154 # set by controlsystem.sh
  needs=$adapter
  servers=("-DTESSAVO_BUILD_SERVER_${1^^}=ON")
  benchControlSystems=("$1")
  options+=(--control_system="$1")
  results=$program-$1
}
if [ "${1:-}" = latency ]; then
  shift
elif isControlSystem "${1:-}"; then
  serverOf "$1"
  shift
elif [ "${1:-}" = scale ]; then
  shift
  program=benchServerScale
  results=$program
  options=()
  if isControlSystem "${1:-}"; then
    serverOf "$1"
    shift
  fi
fi

prefix=${TESSAVO_REAL_FRAMEWORK_PREFIX:-$HOME/.cache/tessavo/applicationcore}
if [ ! -d "$prefix/lib/cmake/$needs" ]; then
  echo "No real framework with ChimeraTK's $needs in $prefix. Build it with" >&2
  echo "  bash scripts/framework.sh $prefix" >&2
  echo "or set TESSAVO_REAL_FRAMEWORK_PREFIX to where it is installed." >&2
  exit 1
fi

ensure_packages cmake g++ libboost-dev libboost-thread-dev libbenchmark-dev libxml2-dev libcli11-dev iproute2
for controlSystem in "${benchControlSystems[@]}"; do
  # shellcheck source=/dev/null
  (. "server/$controlSystem/controlsystem.sh" && bench_packages)
done

# Every server whose adapter the framework has is built (AUTO), the mode's own in any case (ON).
build=${TESSAVO_BENCH_SERVER_BUILD_DIR:-build-bench-server}
echo "Configuring $build: Release, against the real framework in $prefix"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESSAVO_FRAMEWORK=system -DCMAKE_PREFIX_PATH="$prefix" \
  -DTESSAVO_BUILD_TESTS=OFF -DTESSAVO_BUILD_BENCHMARKS=ON "${servers[@]}" -DTESSAVO_BUILD_TOOLS=ON \
  -DTESSAVO_BUILD_PYTHON=OFF -DTESSAVO_BUILD_DOCS=OFF
# cmake --build takes CMAKE_BUILD_PARALLEL_LEVEL itself where --parallel has no number.
if [ -n "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ]; then
  jobs=(--parallel)
  echo "Building $program and the servers it measures in $build with $CMAKE_BUILD_PARALLEL_LEVEL jobs" \
    "(CMAKE_BUILD_PARALLEL_LEVEL)"
else
  jobs=(--parallel "$(nproc)")
  echo "Building $program and the servers it measures in $build with $(nproc) jobs"
fi
cmake --build "$build" "${jobs[@]}" --target "$program"

inNamespace=(unshare --net)
[ "$(id -u)" -eq 0 ] || inNamespace+=(--map-root-user)
inNamespace+=(sh -c 'ip link set lo up && exec "$@"' bench)

echo "Machine: $(lscpu | sed -n 's/^Model name: *//p' | head -n 1), $(nproc) CPUs, load average $(cut -d ' ' -f 1-3 /proc/loadavg)"
# The PV Access clients' notice that the namespace has no interface but lo is left out.
if [ -n "${TESSAVO_BENCH_SERVER_LIBRARY_PATH:-}" ]; then
  echo "Servers run with LD_LIBRARY_PATH=$TESSAVO_BENCH_SERVER_LIBRARY_PATH"
  inNamespace=(env LD_LIBRARY_PATH="$TESSAVO_BENCH_SERVER_LIBRARY_PATH" "${inNamespace[@]}")
fi
"${inNamespace[@]}" "$build/bench/$program" "${options[@]}" --benchmark_out="$build/bench/$results.json" \
  --benchmark_out_format=json "$@" 2>&1 | grep --line-buffered -v 'Failed to introspect interfaces\|only loopback found'
echo "Load average at the end: $(cut -d ' ' -f 1-3 /proc/loadavg)"
