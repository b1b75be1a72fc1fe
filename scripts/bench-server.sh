#!/usr/bin/env bash
# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# Builds a server and its benchmarks in Release against the real framework and runs one, which starts the server in
# temporary deployments of its own; keeps the results as JSON next to the program.
#   bash scripts/bench-server.sh [latency] [ARGUMENTS]  the latencies over OPC UA and to the board, three repetitions of
#                                                       each case (benchServer, about 25 minutes)
#   bash scripts/bench-server.sh scale [ARGUMENTS]      one server of 1 to 256 rotations and a fleet of 32 servers
#                                                       (benchServerScale, about 5 minutes)
#   bash scripts/bench-server.sh epics [ARGUMENTS]      the latencies of tessavo-server-epics over Channel Access and
#                                                       PV Access and to the board, three repetitions of each case, in
#                                                       a network namespace with only the loopback interface, where the
#                                                       server takes EPICS's default ports (benchServerEpics, about
#                                                       15 minutes)
#   bash scripts/bench-server.sh tango [ARGUMENTS]      the latencies of tessavo-server-tango over Tango, without a
#                                                       database, and to the board, three repetitions of each case
#                                                       (benchServerTango, about 10 minutes)
# ARGUMENTS go to the benchmark program, for example --benchmark_filter=^read or --benchmark_repetitions=1.
# TESSAVO_REAL_FRAMEWORK_PREFIX is where the real framework is installed (default ~/.cache/tessavo/applicationcore);
# TESSAVO_BENCH_SERVER_BUILD_DIR the build directory (default build-bench-server).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh

program=benchServer
options=(--benchmark_repetitions=3 --benchmark_report_aggregates_only=true)
adapter=OPCUAAdapter
servers=(-DTESSAVO_BUILD_SERVER_OPCUA=ON)
packages=(openssl)
# The program runs as it is; EPICS's in a network namespace of its own.
inNamespace=()
case ${1:-} in
latency) shift ;;
scale)
  shift
  program=benchServerScale
  options=()
  ;;
epics)
  shift
  program=benchServerEpics
  adapter=EPICS-IOC-Adapter
  servers=(-DTESSAVO_BUILD_SERVER_EPICS=ON)
  packages=(iproute2)
  inNamespace=(unshare --net)
  [ "$(id -u)" -eq 0 ] || inNamespace+=(--map-root-user)
  inNamespace+=(sh -c 'ip link set lo up && exec "$@"' bench)
  ;;
tango)
  shift
  program=benchServerTango
  adapter=TangoAdapter
  servers=(-DTESSAVO_BUILD_SERVER_TANGO=ON)
  packages=(libtango-dev)
  ;;
esac

prefix=${TESSAVO_REAL_FRAMEWORK_PREFIX:-$HOME/.cache/tessavo/applicationcore}
if [ ! -d "$prefix/lib/cmake/ChimeraTK-ControlSystemAdapter-$adapter" ]; then
  echo "No real framework with ChimeraTK's $adapter in $prefix. Build it with" >&2
  echo "  bash ../shared/real-framework/build.sh $prefix" >&2
  echo "or set TESSAVO_REAL_FRAMEWORK_PREFIX to where it is installed." >&2
  exit 1
fi

ensure_packages cmake g++ libboost-dev libboost-thread-dev libbenchmark-dev libxml2-dev libcli11-dev "${packages[@]}"

build=${TESSAVO_BENCH_SERVER_BUILD_DIR:-build-bench-server}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESSAVO_FRAMEWORK=system -DCMAKE_PREFIX_PATH="$prefix" \
  -DTESSAVO_BUILD_TESTS=OFF -DTESSAVO_BUILD_BENCHMARKS=ON "${servers[@]}" -DTESSAVO_BUILD_TOOLS=ON \
  -DTESSAVO_BUILD_PYTHON=OFF -DTESSAVO_BUILD_DOCS=OFF
cmake --build "$build" --parallel "$(nproc)" --target "$program"

echo "Machine: $(lscpu | sed -n 's/^Model name: *//p' | head -n 1), $(nproc) CPUs, load average $(cut -d ' ' -f 1-3 /proc/loadavg)"
# The PV Access clients' notice that the namespace has no interface but lo is left out.
"${inNamespace[@]}" "$build/bench/$program" "${options[@]}" --benchmark_out="$build/bench/$program.json" \
  --benchmark_out_format=json "$@" 2>&1 | grep -v 'Failed to introspect interfaces\|only loopback found'
echo "Load average at the end: $(cut -d ' ' -f 1-3 /proc/loadavg)"
