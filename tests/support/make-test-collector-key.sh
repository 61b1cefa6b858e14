#!/usr/bin/env bash
# Makes the test collector's RSA key pair into <out-dir>, at build time, so that no private
# key ever lives in the repository:
#   collector.key          the test collector's private key (1024 bits, as the collector's)
#   collector_public.pem   its public key, which the client under test wraps session keys with
# Usage: make-test-collector-key.sh <openssl> <out-dir>
set -euo pipefail
openssl=$1
out=$2
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$openssl" genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$work/collector.key" 2>/dev/null
"$openssl" pkey -in "$work/collector.key" -pubout -out "$work/collector_public.pem" 2>/dev/null
cp "$work/collector.key" "$work/collector_public.pem" "$out/"
