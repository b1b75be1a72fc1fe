# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# What the project's scripts need of the OPC UA server, sourced by scripts/test.sh, scripts/sanitize.sh,
# scripts/server-demo.sh and scripts/bench-server.sh (with scripts/packages.sh): its program, the framework's package
# of its adapter, the Debian packages of its tests, its benchmarks and its tour, and the tour.
program=tessavo-server-opcua
adapter=ChimeraTK-ControlSystemAdapter-OPCUAAdapter
adapterName="ChimeraTK's OPC UA adapter"

# The tests' and the tour's client is node-opcua on Node.js, and their certificates are made with openssl. A Node.js
# installed otherwise brings its own npm, which Debian's would clash with, so Debian's come in only where there is no
# node at all.
test_packages() {
  ensure_packages openssl
  command -v node >/dev/null || ensure_packages nodejs npm
}
demo_packages() { test_packages; }

# The benchmarks' deployments make their certificates with openssl; their client is open62541's, which the server links.
bench_packages() { ensure_packages openssl; }

# demo_tour OUT BUILD FRAMEWORK DEPLOYMENT: sets up what the tour needs beside the installed example deployment (the
# server's certificate and key, the credentials, the client with its certificate in the trust list) and sets `walk`,
# the tour's command, and `exposed`, what listens where without a network namespace.
demo_tour() {
  local out=$1 build=$2 deployment=$4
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
  local client=$out/client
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
