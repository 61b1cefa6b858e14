#!/usr/bin/env bash
# Builds everything and runs every test under wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(bash "$root/tools/build.sh")
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 900
