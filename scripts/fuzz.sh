#!/usr/bin/env bash
# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# Builds the libFuzzer targets in fuzz/ with clang and runs each for SECONDS (default 10).
# Usage: scripts/fuzz.sh [SECONDS]. Installs the Debian packages it needs when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh

seconds=${1:-10}
ensure_packages cmake clang libclang-rt-14-dev libsleef-dev

build=${TESSAVO_FUZZ_BUILD_DIR:-build-fuzz}
cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DTESSAVO_FUZZ_SECONDS="$seconds"
cmake --build "$build" --parallel "$(build_jobs)"
# Verbose, so that libFuzzer's final statistics (runs, time) are shown.
ctest --test-dir "$build" --verbose --parallel 2
