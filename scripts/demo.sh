#!/usr/bin/env bash
# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# A short tour of the library through the tessavo tool. Builds the tool (installing the Debian packages it needs
# when they are missing) and writes its pictures to out/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh

ensure_packages cmake g++ libboost-dev libboost-thread-dev libboost-test-dev libcli11-dev libsleef-dev libxml2-dev python3

# The same build tree and settings as scripts/test.sh, so that neither rebuilds the other's work from scratch.
build=${TESSAVO_BUILD_DIR:-build}
echo "Building the tessavo tool in $build/ ..."
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" --target tessavoTool --parallel "$(build_jobs)" | show_progress

pictures=out/demo
mkdir -p "$pictures"
tessavo() { "$build/tools/tessavo" "$@"; }
step() {
  printf '\n== %s\n$ tessavo' "$1"
  shift
  printf ' %s' "$@"
  printf '\n'
  tessavo "$@"
}

step "How long does the move from 1@0 to 1@90 take at radius 2? (sqrt(2)/2)" \
  time --radius 2 1@0 1@90
step "Which amplitudes may the first setpoint have at phase 0, to reach 1@0 within 0.5?" \
  amplitude-range --radius 1 --time 0.5 1@0 1@0 --svg "$pictures/amplitude-range.svg"
step "... and at phase 90? The line misses the reachable disc." \
  amplitude-range --radius 1 --time 0.5 1@90 1@0 --svg "$pictures/amplitude-range-none.svg"
step "Which phases may a setpoint of amplitude 1 have, to reach 1@20 within 0.5?" \
  phase-range --radius 1 --time 0.5 1@0 1@20 --svg "$pictures/phase-range.svg"
step "... and within 3? Every phase." \
  phase-range --radius 1 --time 3 1@0 1@0 --svg "$pictures/phase-range-every.svg"
step "... and with 3@0 as the other setpoint, within 0.5? None." \
  phase-range --radius 1 --time 0.5 1@0 3@0 --json
step "Rotation tables of two module instances sharing common calibration (scale 1.5, angle 30)" \
  tables --length 8 --step 45 --instances 2 --scale 2 0.5 --angle 10 -20 --common-scale 1.5 --common-angle 30 \
  --svg "$pictures/tables.svg"
step "A scale of 0 is rejected: the module falls back to 1 and says why" \
  tables --length 4 --step 90 --scale 0 --angle 0

printf '\nThe pictures are in %s/:\n' "$pictures"
ls -1 "$pictures"
