#!/usr/bin/env bash
# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# A tour of a rotation server with its control system's real clients: by default tessavo-server-opcua with node-opcua,
# with --epics tessavo-server-epics with EPICS base's own clients, with --tango tessavo-server-tango without a database
# with PyTango (--CS for each folder server/CS that has a controlsystem.sh, which holds what the tour needs). Builds
# Tessavo against the real ChimeraTK framework (from TESSAVO_REAL_FRAMEWORK_PREFIX, default
# ~/.cache/tessavo/applicationcore, where scripts/framework.sh first builds the framework and the control system's
# adapter when they are missing) in build-server-demo/, installs it into out/server-demo-CS/prefix, sets up the
# installed example deployment in deployment/ beside it and walks through it. The server and the clients run in a
# network namespace that has only the loopback interface, since the OPC UA adapter listens on every interface. Missing
# Debian packages are installed, through sudo when not root.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh

controlSystems=()
for file in server/*/controlsystem.sh; do
  controlSystems+=("$(basename "$(dirname "$file")")")
done
tour=opcua
if [ $# -gt 0 ]; then
  tour=${1#--}
fi
if [ $# -gt 1 ] || [ "$tour" = "${1:-}" ] || [ ! -f "server/$tour/controlsystem.sh" ]; then
  echo "Usage: bash scripts/server-demo.sh [--CS], CS one of: ${controlSystems[*]} (default opcua)" >&2
  exit 2
fi
. "server/$tour/controlsystem.sh"
server=$program
servers=(-DTESSAVO_BUILD_SERVER_${tour^^}=ON)
out=out/server-demo-$tour

framework=${TESSAVO_REAL_FRAMEWORK_PREFIX:-${XDG_CACHE_HOME:-${HOME:?}/.cache}/tessavo/applicationcore}
for package in ChimeraTK-ApplicationCore "$adapter"; do
  if [ ! -d "$framework/lib/cmake/$package" ]; then
    # A prefix holding another ChimeraTK installation is left as it is.
    if [ -d "$framework/lib/cmake/ChimeraTK-ApplicationCore" ] &&
      ! compgen -G "$framework/.framework-*" >/dev/null; then
      echo "$framework holds a ChimeraTK ApplicationCore without $adapterName. Install the adapter there, or unset" \
        "TESSAVO_REAL_FRAMEWORK_PREFIX to let the demo build a framework of its own." >&2
      exit 1
    fi
    echo "The demo needs ChimeraTK ApplicationCore with $adapterName, which $framework does not hold yet: building" \
      "them there once with scripts/framework.sh, 12 to 35 minutes by cores (this machine has $(nproc)), one line" \
      "per component as it is done."
    bash scripts/framework.sh "$framework" "$tour"
    break
  fi
done

ensure_packages cmake g++ libboost-dev libboost-thread-dev libxml2-dev iproute2
demo_packages

build=build-server-demo
echo "Building and installing $server against $framework (build in $build/; minutes the first time) ..."
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSAVO_FRAMEWORK=system -DCMAKE_PREFIX_PATH="$framework" \
  "${servers[@]}" -DTESSAVO_BUILD_TESTS=OFF -DTESSAVO_BUILD_TOOLS=OFF -DTESSAVO_BUILD_PYTHON=OFF \
  -DTESSAVO_BUILD_DOCS=OFF -DTESSAVO_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --parallel "$(build_jobs)" | show_progress
rm -rf "$out"
cmake --install "$build" --prefix "$out/prefix" >/dev/null

echo "Setting up the example deployment in $out/deployment ..."
deployment=$out/deployment
cp -r "$out/prefix/share/Tessavo/server" "$deployment"

demo_tour "$out" "$build" "$framework" "$deployment"

# Only the loopback interface in the namespace: nothing outside this machine reaches the server. The board, a
# sharedMemoryDummy, lives in /dev/shm, which the namespace shares.
namespace=(unshare --net)
[ "$(id -u)" -eq 0 ] || namespace+=(--map-root-user)
if "${namespace[@]}" ip link set lo up 2>/dev/null; then
  echo "The server and the client run in a network namespace with only the loopback interface."
  "${namespace[@]}" sh -c 'ip link set lo up && exec "$@"' tour "${walk[@]}"
else
  echo "WARNING: no network namespace can be made here (${namespace[*]} failed), so the demo runs on the host's" \
    "network: while it runs, $exposed." >&2
  "${walk[@]}"
fi
