#!/usr/bin/env bash
# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# A tour of tessavo-server with a real OPC UA client, with --epics of tessavo-server-epics with EPICS's own clients,
# or with --tango of tessavo-server-tango with PyTango. Builds Tessavo against the real ChimeraTK framework (from
# TESSAVO_REAL_FRAMEWORK_PREFIX, default ~/.cache/tessavo/applicationcore, where scripts/framework.sh first builds the
# framework and the control system's adapter when they are missing) in build-server-demo/, installs it into
# out/server-demo/prefix (--epics: out/server-demo-epics/prefix, --tango: out/server-demo-tango/prefix), sets up the
# installed example deployment in deployment/ beside it and walks through it: for OPC UA with a certificate, trust
# list and credentials, with node-opcua; for EPICS with caget, caput, camonitor, pvget and pvput, its access security
# file letting the user who runs the demo write; for Tango without a database, on a free port of 127.0.0.1, with
# Debian's PyTango. The server and the clients run in a network namespace that has only the loopback interface, since
# the OPC UA adapter listens on every interface. Missing Debian packages are installed, through sudo when not root.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh

case ${1:-} in
"")
  tour=opcua
  server=tessavo-server-opcua
  adapter=ChimeraTK-ControlSystemAdapter-OPCUAAdapter
  adapterName="ChimeraTK's OPC UA adapter"
  servers=(-DTESSAVO_BUILD_SERVER_OPCUA=ON)
  out=out/server-demo
  ;;
--epics)
  tour=epics
  server=tessavo-server-epics
  adapter=ChimeraTK-ControlSystemAdapter-EPICS-IOC-Adapter
  adapterName="ChimeraTK's EPICS IOC adapter"
  servers=(-DTESSAVO_BUILD_SERVER_EPICS=ON)
  out=out/server-demo-epics
  ;;
--tango)
  tour=tango
  server=tessavo-server-tango
  adapter=ChimeraTK-ControlSystemAdapter-TangoAdapter
  adapterName="ChimeraTK's Tango adapter"
  servers=(-DTESSAVO_BUILD_SERVER_TANGO=ON)
  out=out/server-demo-tango
  ;;
*)
  echo "Usage: bash scripts/server-demo.sh [--epics | --tango]" >&2
  exit 2
  ;;
esac

framework=${TESSAVO_REAL_FRAMEWORK_PREFIX:-${XDG_CACHE_HOME:-${HOME:?}/.cache}/tessavo/applicationcore}
for package in ChimeraTK-ApplicationCore "$adapter"; do
  if [ ! -d "$framework/lib/cmake/$package" ]; then
    # A prefix holding another ChimeraTK installation is left as it is.
    if [ -d "$framework/lib/cmake/ChimeraTK-ApplicationCore" ] &&
      ! compgen -G "$framework/.framework-*" >/dev/null; then
      echo "$framework holds a ChimeraTK ApplicationCore without $adapterName. Install the adapter there, or unset" \
        "TESSAVO_REAL_FRAMEWORK_PREFIX to let the demo build a framework of its own." >&2
      exit 1
    fi
    echo "The demo needs ChimeraTK ApplicationCore with $adapterName, which $framework does not hold yet: building" \
      "them there once with scripts/framework.sh, 12 to 35 minutes by cores (this machine has $(nproc)), one line" \
      "per component as it is done."
    bash scripts/framework.sh "$framework" "$tour"
    break
  fi
done

ensure_packages cmake g++ libboost-dev libboost-thread-dev libxml2-dev iproute2
if [ "$tour" = tango ]; then
  # cppTango for the server, PyTango on Debian's Python for the client.
  ensure_packages libtango-dev python3-tango
else
  ensure_packages openssl
  # A Node.js installed otherwise brings its own npm, which Debian's would clash with.
  command -v node >/dev/null || ensure_packages nodejs npm
fi

build=build-server-demo
echo "Building and installing $server against $framework (build in $build/; minutes the first time) ..."
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSAVO_FRAMEWORK=system -DCMAKE_PREFIX_PATH="$framework" \
  "${servers[@]}" -DTESSAVO_BUILD_TESTS=OFF -DTESSAVO_BUILD_TOOLS=OFF -DTESSAVO_BUILD_PYTHON=OFF \
  -DTESSAVO_BUILD_DOCS=OFF -DTESSAVO_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --parallel "$(build_jobs)" | show_progress
rm -rf "$out"
cmake --install "$build" --prefix "$out/prefix" >/dev/null

echo "Setting up the example deployment in $out/deployment ..."
deployment=$out/deployment
cp -r "$out/prefix/share/Tessavo/server" "$deployment"

# Sets up what the OPC UA tour needs besides the example deployment and names its client.
set_up_opcua() {
  (
    cd "$deployment"
    # The server's certificate and key; the certificate's URI is urn:<host>:ChimeraTK:tessavoServer.
    mkdir -p pki/trusted pki/blocked pki/issuers
    openssl req -x509 -newkey rsa:2048 -sha256 -days 825 -nodes -subj "/CN=tessavoServer@$(hostname)" \
      -addext "subjectAltName=URI:urn:$(hostname):ChimeraTK:tessavoServer,DNS:$(hostname)" \
      -addext "keyUsage=digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment" \
      -addext "extendedKeyUsage=serverAuth" -outform DER -out pki/server_cert.der -keyout server_key.pem 2>/dev/null
    (umask 077 && openssl pkey -in server_key.pem -outform DER -out pki/server_key.der) && rm server_key.pem
    # The credentials: the user name on the first line, the password on the second, readable by their owner only.
    (umask 077 && printf '%s\n%s\n' operator "$(openssl rand -base64 24)" >tessavoServer.credentials)
  )

  echo "Installing the OPC UA client (node-opcua) in $out/client ..."
  client=$out/client
  mkdir -p "$client/pki"
  cp server/opcua/tests/package.json server/opcua/tests/package-lock.json server/opcua/tour.js "$client/"
  bash server/opcua/tests/installClient.sh "$client" >/dev/null
  # The client's certificate, and its DER form in the server's trust list: only that client may connect.
  (
    umask 077
    openssl req -x509 -newkey rsa:2048 -sha256 -days 825 -nodes -subj "/CN=tessavo-server-demo" \
      -addext "subjectAltName=URI:urn:tessavo:server-demo" \
      -addext "keyUsage=digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment" \
      -addext "extendedKeyUsage=clientAuth" -out "$client/pki/client_cert.pem" -keyout "$client/pki/client_key.pem" \
      2>/dev/null
  )
  openssl x509 -in "$client/pki/client_cert.pem" -outform DER -out "$deployment/pki/trusted/server-demo.der"

  walk=(node "$client/tour.js" "$out/prefix/bin/tessavo-server-opcua" "$build/server/readBoard" "$deployment"
    "$client/pki")
  exposed="the server listens on port 16664 of every interface of this machine"
}

if [ "$tour" = epics ]; then
  walk=(bash server/epics/tour.sh "$PWD/$out/prefix" "$PWD/$deployment" "$PWD/$build/server/readBoard"
    "$framework/epics-base/bin/linux-x86_64")
  exposed="Channel Access and PV Access listen on 127.0.0.1 only, which every user of this machine can reach"
elif [ "$tour" = tango ]; then
  # Without a database the deployment needs nothing more: the server names its configured device to Tango itself.
  walk=(/usr/bin/python3 -B server/tango/tour.py "$out/prefix/bin/tessavo-server-tango" "$build/server/readBoard"
    "$deployment")
  exposed="the server listens on a port of 127.0.0.1, which every user of this machine can reach"
else
  set_up_opcua
fi

# Only the loopback interface in the namespace: nothing outside this machine reaches the server. The board, a
# sharedMemoryDummy, lives in /dev/shm, which the namespace shares.
namespace=(unshare --net)
[ "$(id -u)" -eq 0 ] || namespace+=(--map-root-user)
if "${namespace[@]}" ip link set lo up 2>/dev/null; then
  echo "The server and the client run in a network namespace with only the loopback interface."
  "${namespace[@]}" sh -c 'ip link set lo up && exec "$@"' tour "${walk[@]}"
else
  echo "WARNING: no network namespace can be made here (${namespace[*]} failed), so the demo runs on the host's" \
    "network: while it runs, $exposed." >&2
  "${walk[@]}"
fi
