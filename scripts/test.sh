#!/usr/bin/env bash
# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# Builds the project and runs every test. Installs the Debian packages it needs when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh

ensure_packages cmake g++ libboost-dev libboost-thread-dev libboost-test-dev clang libclang-rt-14-dev libcli11-dev libsleef-dev libxml2-dev \
  python3 pkg-config doxygen python3-dev pybind11-dev python3-numpy python3-pytest openssl libssl-dev
# What each control system's server tests need (server/*/controlsystem.sh).
for controlSystem in server/*/controlsystem.sh; do
  (. "$controlSystem" && test_packages)
done

build=${TESSAVO_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$build" --parallel "$(build_jobs)"
ctest --test-dir "$build" --output-on-failure --parallel "$(test_jobs)"
