# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# What the project's scripts need of the Tango server, sourced by scripts/test.sh, scripts/sanitize.sh,
# scripts/server-demo.sh and scripts/bench-server.sh (with scripts/packages.sh): its program, the framework's package
# of its adapter, the Debian packages of its tests, its benchmarks and its tour, and the tour.
program=tessavo-server-tango
adapter=ChimeraTK-ControlSystemAdapter-TangoAdapter
adapterName="ChimeraTK's Tango adapter"

# The server builds with cppTango (libtango-dev, which brings libtango9 to run it: a framework prefix from a cache
# installs nothing), and its tests' client is PyTango on Debian's Python. Its database test runs Debian's Tango
# database server (tango-db) on a MariaDB server of its own (mariadb-server-core: the server alone, without Debian's
# service); dbconfig-no-thanks keeps tango-db from setting up a database of the machine's. Its Taurus test shows the
# device in an operator's Taurus form on an X server of its own (Xvfb); its supervisors' test stops it under procServ,
# its Starter test starts and stops it with Debian's Tango Starter (tango-starter).
test_packages() {
  ensure_packages libtango-dev python3-tango tango-db dbconfig-no-thanks mariadb-server-core mariadb-client \
    python3-taurus xvfb procserv tango-starter
}
demo_packages() { ensure_packages libtango-dev python3-tango; }

# The benchmarks' client is cppTango's.
bench_packages() { ensure_packages libtango-dev; }

# demo_tour OUT BUILD FRAMEWORK DEPLOYMENT: sets `walk`, the tour's command, and `exposed`, what listens where without a
# network namespace. Without a database the deployment needs nothing more: the server names its configured device to
# Tango itself.
demo_tour() {
  walk=(/usr/bin/python3 -B server/tango/tour.py "$1/prefix/bin/tessavo-server-tango" "$2/server/readBoard" "$4")
  exposed="the server listens on a port of 127.0.0.1, which every user of this machine can reach"
}
