# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# What the project's scripts need of the EPICS server, sourced by scripts/test.sh, scripts/sanitize.sh,
# scripts/server-demo.sh and scripts/bench-server.sh (with scripts/packages.sh): its program, the framework's package
# of its adapter, the Debian packages of its tests, its benchmarks and its tour, and the tour.
program=tessavo-server-epics
adapter=ChimeraTK-ControlSystemAdapter-EPICS-IOC-Adapter
adapterName="ChimeraTK's EPICS IOC adapter"

# The tests' scripted client (pyepics), the network namespace with only the loopback interface they run in, procServ,
# whose stops they test, and Taurus on an X server of its own for the operators' view. EPICS base's own clients come
# with the framework.
test_packages() { ensure_packages python3-pytest python3-pyepics iproute2 procserv python3-taurus xvfb; }
demo_packages() { :; }

# The benchmarks' clients are EPICS base's, which come with the framework.
bench_packages() { :; }

# demo_tour OUT BUILD FRAMEWORK DEPLOYMENT: sets `walk`, the tour's command, with EPICS base's clients of the framework,
# and `exposed`, what listens where without a network namespace. The example deployment needs nothing more.
demo_tour() {
  walk=(bash server/epics/tour.sh "$PWD/$1/prefix" "$PWD/$4" "$PWD/$2/server/readBoard" "$3/epics-base/bin/linux-x86_64")
  exposed="Channel Access and PV Access listen on 127.0.0.1 only, which every user of this machine can reach"
}
