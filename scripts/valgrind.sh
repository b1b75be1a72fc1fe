#!/usr/bin/env bash
# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# Builds the project normally and runs every test executable under valgrind's memcheck. Memory errors and definite
# or indirect leaks fail the test. Slow; not part of CI.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh

ensure_packages cmake g++ libboost-dev libboost-thread-dev libboost-test-dev libcli11-dev python3 libsleef-dev \
  libxml2-dev valgrind

build=${TESSAVO_BUILD_DIR:-build-valgrind}
# CTest starts each test executable through the emulator. The tests that build separate projects (consumer_*, and
# fuzz with its sanitizer-instrumented clang targets) would not run those under valgrind; the normal suite has them.
memcheck="$(command -v valgrind);--error-exitcode=1;--leak-check=full;--errors-for-leak-kinds=definite,indirect"
memcheck+=";--track-origins=yes;--fair-sched=yes"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CROSSCOMPILING_EMULATOR=$memcheck" "$@"
cmake --build "$build" --parallel "$(build_jobs)"
ctest --test-dir "$build" --output-on-failure --parallel "$(test_jobs)" --exclude-regex '^(consumer_.*|fuzz)$'
