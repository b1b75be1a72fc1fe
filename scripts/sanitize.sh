#!/usr/bin/env bash
# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# Builds the project with a sanitizer preset (see CMakePresets.json) and runs the test suite; any sanitizer finding
# fails a test and so this script. asan and tsan build against the framework stand-in, asan-real against the installed
# ApplicationCore in TESSAVO_REAL_FRAMEWORK_PREFIX (default: where .ci/run builds it), which stays uninstrumented.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh

preset=${1:-}
case "$preset" in
  asan | tsan) ;;
  asan-real)
    export TESSAVO_REAL_FRAMEWORK_PREFIX=${TESSAVO_REAL_FRAMEWORK_PREFIX:-${XDG_CACHE_HOME:-${HOME:?}/.cache}/tessavo/applicationcore}
    ;;
  *)
    echo "usage: $0 asan|tsan|asan-real" >&2
    exit 2
    ;;
esac

ensure_packages cmake g++ libboost-dev libboost-thread-dev libboost-test-dev libcli11-dev python3 libsleef-dev libxml2-dev
if [ "$preset" = asan-real ]; then
  for controlSystem in server/*/controlsystem.sh; do
    (. "$controlSystem" && test_packages)
  done
fi

cmake --preset "$preset"
cmake --build --preset "$preset" --parallel "$(build_jobs)"
ctest --preset "$preset" --parallel "$(test_jobs)"
