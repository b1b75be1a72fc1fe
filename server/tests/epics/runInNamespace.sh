#!/usr/bin/env bash
# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# Runs a command in a new network namespace with only the loopback interface, up: the EPICS servers and clients of a
# test reach each other on 127.0.0.1 and nothing else, and take any port. Outside root, in a user namespace of its own.
set -euo pipefail
namespace=(unshare --net)
[ "$(id -u)" -eq 0 ] || namespace+=(--map-root-user)
exec "${namespace[@]}" sh -c 'ip link set lo up && exec "$@"' runInNamespace "$@"
