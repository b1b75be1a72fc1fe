# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# shellcheck shell=bash disable=SC2034 # read by the script that sources it
# Sourced by scripts/bench-server.sh: the framework's package that tessavo-server-tango needs, and the Debian packages
# of its client, cppTango.
benchNeeds=ChimeraTK-ControlSystemAdapter-TangoAdapter
benchPackages=(libtango-dev)
