#!/usr/bin/env bash
# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# A tour of tessavo-server-epics with EPICS's own clients. Builds Tessavo against the real ChimeraTK framework with its
# EPICS IOC adapter (from TESSAVO_REAL_FRAMEWORK_PREFIX) in build-server-demo-epics/, installs it into
# out/server-demo-epics/prefix, sets up the installed example deployment in out/server-demo-epics/deployment (its
# access security file lets the user running the demo write) and walks through it with caget, caput, camonitor, pvget
# and pvput. The server and the clients run in a network namespace that has only the loopback interface. Missing
# Debian packages are installed, through sudo when not root.
set -euo pipefail
cd "$(dirname "$0")/.."

framework=${TESSAVO_REAL_FRAMEWORK_PREFIX:-${XDG_CACHE_HOME:-${HOME:?}/.cache}/tessavo/applicationcore}
build=build-server-demo-epics
out=out/server-demo-epics
epics=$framework/epics-base/bin/linux-x86_64

# The tour itself, in the namespace: --tour PREFIX DEPLOYMENT READBOARD.
if [ "${1:-}" = --tour ]; then
  prefix=$2
  deployment=$3
  readBoard=$4
  export EPICS_CAS_INTF_ADDR_LIST=127.0.0.1 EPICS_PVAS_INTF_ADDR_LIST=127.0.0.1
  export EPICS_CA_ADDR_LIST=127.0.0.1 EPICS_CA_AUTO_ADDR_LIST=NO EPICS_PVA_ADDR_LIST=127.0.0.1 EPICS_PVA_AUTO_ADDR_LIST=NO
  export EPICS_CA_MAX_ARRAY_BYTES=1000000
  pv=LLRF:ROT:
  step() { printf '\n== %s\n' "$*"; }
  show() {
    printf '$ %s\n' "$*"
    "$@" 2>&1 || true
  }

  cd "$deployment"
  # As the README says: the users who may write are listed in the access security file; here the one running the demo.
  sed -i "s/^UAG(operators) {.*}/UAG(operators) {$(id -un)}/" tessavoServer.acf
  grep '^UAG\|^HAG' tessavoServer.acf
  "$prefix/bin/tessavo-server-epics" >server.log 2>&1 </dev/null &
  server=$!
  trap 'kill -TERM $server 2>/dev/null; wait $server 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    "$epics/caget" -w 0.2 "${pv}cavity1:cosineTable" >/dev/null 2>&1 && break
    sleep 0.1
  done
  step "tessavo-server-epics serves the example deployment ($(grep -c . server.log) lines of log in server.log):"
  sed -n 's/^tessavo-server-epics: /  /p' server.log

  step "The common calibration, set over Channel Access, and cavity1's own angle over PV Access"
  show "$epics/caput" "${pv}Configuration:CommonCalibration:scale" 1.5
  show "$epics/caput" "${pv}Configuration:CommonCalibration:angle" 30
  show "$epics/pvput" "${pv}cavity1:angle" 15
  sleep 0.5
  step "The totals follow: scale 1 x 1.5, angle 15 + 30 degrees"
  show "$epics/caget" "${pv}cavity1:scale:total" "${pv}cavity1:angle:total" "${pv}cavity2:angle:total"
  show "$epics/pvget" "${pv}cavity1:angle:total"

  step "A table (16 floats), by Channel Access and by PV Access"
  show "$epics/caget" "${pv}cavity1:cosineTable"
  show "$epics/pvget" "${pv}cavity1:sineTable"

  step "A monitor on cavity2's table sees each change"
  "$epics/camonitor" "${pv}cavity2:cosineTable" >camonitor.log 2>&1 &
  monitor=$!
  sleep 0.5
  "$epics/caput" -t "${pv}cavity2:angle" 45 >/dev/null
  sleep 0.5
  kill $monitor
  wait $monitor 2>/dev/null || true
  sed 's/^/  /' camonitor.log

  step "A bad scale: the rotation keeps the last accepted one and says why"
  show "$epics/caput" "${pv}cavity1:scale" -1
  sleep 0.5
  show "$epics/caget" "${pv}cavity1:scale" "${pv}cavity1:errorMessage"

  step "Outputs refuse writes, and so do inputs for a user the access security file does not list (nobody)"
  show "$epics/caput" "${pv}cavity1:cosineTable" 0
  show unshare --user --map-user=65534 --map-group=65534 "$epics/caput" "${pv}cavity1:angle" 90
  show unshare --user --map-user=65534 --map-group=65534 "$epics/pvput" "${pv}cavity1:angle" 90
  show "$epics/caget" "${pv}cavity1:angle"

  step "The board's registers, raw and converted, read by a separate DeviceAccess program"
  show "$readBoard" devices.dmap boardRaw
  exit 0
fi

. scripts/packages.sh
for package in ChimeraTK-ApplicationCore ChimeraTK-ControlSystemAdapter-EPICS-IOC-Adapter ChimeraTK-EPICS; do
  if [ ! -d "$framework/lib/cmake/$package" ]; then
    cat >&2 <<EOF
The demo needs the real ChimeraTK ApplicationCore with ChimeraTK's EPICS IOC adapter, and $framework has no $package.
Build them into that prefix once (20 to 40 minutes):
  bash ../shared/real-framework/build.sh ${framework@Q}
or point TESSAVO_REAL_FRAMEWORK_PREFIX at an installed ChimeraTK with the EPICS IOC adapter.
EOF
    exit 1
  fi
done

ensure_packages cmake g++ libboost-dev libboost-thread-dev libxml2-dev iproute2

echo "Building and installing tessavo-server-epics against $framework (build in $build/) ..."
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSAVO_FRAMEWORK=system -DCMAKE_PREFIX_PATH="$framework" \
  -DTESSAVO_BUILD_SERVER_EPICS=ON -DTESSAVO_BUILD_TESTS=OFF -DTESSAVO_BUILD_TOOLS=OFF -DTESSAVO_BUILD_PYTHON=OFF \
  -DTESSAVO_BUILD_DOCS=OFF -DTESSAVO_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" >/dev/null
rm -rf "$out"
cmake --install "$build" --prefix "$out/prefix" >/dev/null

echo "Setting up the example deployment in $out/deployment ..."
deployment=$out/deployment
cp -r "$out/prefix/share/Tessavo/server" "$deployment"

tour=(bash "$PWD/scripts/server-demo-epics.sh" --tour "$PWD/$out/prefix" "$PWD/$deployment" "$PWD/$build/server/readBoard")
namespace=(unshare --net)
[ "$(id -u)" -eq 0 ] || namespace+=(--map-root-user)
if "${namespace[@]}" ip link set lo up 2>/dev/null; then
  echo "The server and the clients run in a network namespace with only the loopback interface."
  "${namespace[@]}" sh -c 'ip link set lo up && exec "$@"' tour "${tour[@]}"
else
  echo "WARNING: no network namespace can be made here (${namespace[*]} failed), so the demo runs on the host's" \
    "network, with Channel Access and PV Access on 127.0.0.1 only." >&2
  "${tour[@]}"
fi
