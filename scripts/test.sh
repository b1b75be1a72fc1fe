#!/usr/bin/env bash
# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# Builds the project and runs every test. Installs the Debian packages it needs when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh

ensure_packages cmake g++ libboost-dev libboost-thread-dev libboost-test-dev clang libclang-rt-14-dev libcli11-dev libsleef-dev libxml2-dev \
  python3 pkg-config doxygen python3-dev pybind11-dev python3-numpy python3-pytest openssl libssl-dev
# The EPICS tests' scripted client, and the network namespace with only the loopback interface they run in.
ensure_packages python3-pyepics iproute2
# tessavo-server-tango builds with cppTango (libtango-dev, which brings libtango9 to run it: a framework prefix from a
# cache installs nothing), and its tests' client is PyTango on Debian's Python. Its database test runs Debian's Tango
# database server (tango-db) on a MariaDB server of its own (mariadb-server-core: the server alone, without Debian's
# service); dbconfig-no-thanks keeps tango-db from setting up a database of the machine's.
ensure_packages libtango-dev python3-tango tango-db dbconfig-no-thanks mariadb-server-core mariadb-client
# The OPC UA tests' client runs on Node.js. A Node.js installed otherwise brings its own npm, which Debian's would clash
# with, so Debian's come in only where there is no node at all.
command -v node >/dev/null || ensure_packages nodejs npm

build=${TESSAVO_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$build" --parallel "$(build_jobs)"
ctest --test-dir "$build" --output-on-failure --parallel "$(test_jobs)"
