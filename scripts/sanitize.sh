#!/usr/bin/env bash
# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# Builds the project with a sanitizer preset (asan or tsan, see CMakePresets.json) and runs the test suite; any
# sanitizer finding fails a test and so this script.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh

preset=${1:-}
if [ "$preset" != asan ] && [ "$preset" != tsan ]; then
  echo "usage: $0 asan|tsan" >&2
  exit 2
fi

ensure_packages cmake g++ libboost-dev libboost-thread-dev libboost-test-dev libsleef-dev

cmake --preset "$preset"
cmake --build --preset "$preset" --parallel "$(nproc)"
ctest --preset "$preset" --parallel "$(nproc)"
