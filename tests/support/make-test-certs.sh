#!/usr/bin/env bash
# Makes the certificates of the loopback test servers into <out-dir>, at build time, so
# that no private key ever lives in the repository:
#   test-ca.pem              the test CA (the bundle clients trust)
#   server.pem, server.key   127.0.0.1 / localhost, issued by the test CA
#   untrusted.pem/.key       the same names, self-signed: no client should accept it
# Usage: make-test-certs.sh <openssl> <out-dir>
set -euo pipefail
openssl=$1
out=$2
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The names a loopback client may use; both certificates carry them, so a refusal of the
# untrusted one can only come from its issuer. The address is also written as a DNS name:
# libcurl's Windows-TLS name check compares DNS names only, and the tests connect by address.
cat >"$work/leaf.ext" <<'EXT'
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost, DNS:127.0.0.1
EXT

"$openssl" req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=Corvane Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$work/ca.key" -out "$work/test-ca.pem" 2>/dev/null

"$openssl" req -new -newkey rsa:2048 -nodes -sha256 -subj "/CN=127.0.0.1" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
"$openssl" x509 -req -in "$work/server.csr" -CA "$work/test-ca.pem" -CAkey "$work/ca.key" \
  -set_serial "0x$("$openssl" rand -hex 8)" -days 3650 -sha256 -extfile "$work/leaf.ext" \
  -out "$work/server.pem" 2>/dev/null

"$openssl" req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=127.0.0.1" \
  -addext "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:127.0.0.1" -addext "extendedKeyUsage=serverAuth" \
  -keyout "$work/untrusted.key" -out "$work/untrusted.pem" 2>/dev/null

# The CA key is dropped here: nothing else may be issued by the test CA.
for f in test-ca.pem server.pem server.key untrusted.pem untrusted.key; do
  cp "$work/$f" "$out/$f"
done
