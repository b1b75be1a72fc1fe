#!/usr/bin/env bash
# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# installClient.sh DIR: installs the OPC UA client, node-opcua, from the package-lock.json in DIR. npm retries a
# request that fails, but not a download that the network cuts off midway, which fails the whole install; so the
# install is tried again, taking from npm's cache what it already holds, and a second install on the same machine
# needs no network at all. TESSAVO_NPM names the npm to use, when not the one on PATH.
set -euo pipefail
npm=${TESSAVO_NPM:-npm}
cd "$1"
attempts=3
for ((attempt = 1; ; attempt++)); do
  "$npm" ci --prefer-offline --no-audit --no-fund --loglevel=error && exit 0
  [ "$attempt" -lt "$attempts" ] || break
  echo "Installing node-opcua failed (attempt $attempt of $attempts); trying again in $((attempt * 15)) s" >&2
  sleep $((attempt * 15))
done
echo "Installing node-opcua failed $attempts times; is the npm registry reachable?" >&2
exit 1
