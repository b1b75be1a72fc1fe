#!/usr/bin/env bash
# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# completeDeployment.sh DIR: adds to a deployment that `tessavo deployment` made in DIR what tessavo-server-opcua checks
# before the settings file: its certificate and key, a trust list that holds a certificate, and the credentials file of
# the login.
set -euo pipefail
cd "$1"
mkdir -p pki/trusted pki/blocked pki/issuers
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
openssl req -x509 -days 3650 -newkey rsa:2048 -sha256 -nodes -subj /CN=tessavoServer \
  -keyout "$scratch/key.pem" -out "$scratch/cert.pem" 2>/dev/null
openssl x509 -in "$scratch/cert.pem" -outform DER -out pki/server_cert.der
(umask 077 && openssl pkey -in "$scratch/key.pem" -outform DER -out pki/server_key.der)
cp pki/server_cert.der pki/trusted/client.der
(umask 077 && printf 'operator\n%s\n' "$(openssl rand -base64 18)" > tessavoServer.credentials)
