#!/usr/bin/env bash
# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# Runs a command in a new network namespace with only the loopback interface, up: the EPICS servers and clients of a
# test reach each other on 127.0.0.1 and nothing else, and take any port. Outside root, in a user namespace of its own.
set -euo pipefail
namespace=(unshare --net)
[ "$(id -u)" -eq 0 ] || namespace+=(--map-root-user)
# Where it may (as root), EPICS runs its threads with real-time priorities (SCHED_FIFO). Under AddressSanitizer, whose
# allocator spins on a lock with sched_yield(), a spinning thread of higher priority then starves a lower one that holds
# the lock, on every core the test has: a stop hung for good in the exit of EPICS's callback threads. The tests run the
# IOCs as an unprivileged user does, without CAP_SYS_NICE: every thread in the normal scheduling class.
[ "$(id -u)" -ne 0 ] || namespace=(setpriv --bounding-set=-sys_nice "${namespace[@]}")
exec "${namespace[@]}" sh -c 'ip link set lo up && exec "$@"' runInNamespace "$@"
