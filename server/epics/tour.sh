#!/usr/bin/env bash
# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# The tour of tessavo-server-epics in scripts/server-demo.sh --epics, run in a network namespace with only the loopback
# interface: starts the installed server in the example deployment and walks through it with EPICS base's caget, caput,
# camonitor, pvget and pvput.
# Usage: epicsTour.sh PREFIX DEPLOYMENT READBOARD EPICS_BIN
set -euo pipefail
prefix=$1
deployment=$2
readBoard=$3
epics=$4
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

step "What a display sees beside the value: description, unit, precision, limits and alarms"
show "$epics/caget" -d DBR_CTRL_DOUBLE "${pv}cavity1:scale:total"
show "$epics/caget" "${pv}cavity1:angle.DESC" "${pv}cavity1:angle.EGU" "${pv}Devices:board:status"

step "A combined scale beyond what the board holds (1.5 x 1.5) is an alarm"
show "$epics/caput" "${pv}cavity1:scale" 1.5
sleep 0.5
show "$epics/caget" -a "${pv}cavity1:scale:total"
show "$epics/caput" "${pv}cavity1:scale" 1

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
