# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# shellcheck shell=bash disable=SC2034 # read by the script that sources it
# Sourced by scripts/bench-server.sh: the framework's package that tessavo-server-epics needs (with EPICS base, whose
# clients the benchmarks use), and the Debian packages of its benchmarks: none.
benchNeeds=ChimeraTK-ControlSystemAdapter-EPICS-IOC-Adapter
benchPackages=()
