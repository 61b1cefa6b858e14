#!/usr/bin/env bash
# Builds everything and runs every test under wine.
# Usage: test.sh [--timeout SECONDS] [other ctest arguments...]
# --timeout bounds every test (default 900 s). The wine servers and Xvfb of the test
# prefixes are stopped when the run ends, whether it passed or not.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
timeout=900
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --timeout) timeout=$2; shift 2 ;;
    --timeout=*) timeout=${1#*=}; shift ;;
    *) args+=("$1"); shift ;;
  esac
done
build=$(bash "$root/tools/build.sh")
# Every prefix a test uses is listed here, so that none outlives the run: a server left running
# keeps whatever the run was started with (the land lock's descriptor among them).
prefixes=("$build/wine/prefix" "$build/wine/ipc-prefix" "$build/wine/e2e-prefix" "$build/wine/dpi-prefix")
trap '"$root/tools/wine/stop-prefix.sh" "${prefixes[@]}"' EXIT
# Prefixes are made before the run, one at a time: a first wineboot under a loaded machine
# takes long, and should not count against the first tests' time.
for p in "${prefixes[@]}"; do "$root/tools/wine/prefix.sh" "$p" "$build"; done
rc=0
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout "$timeout" ${args[@]+"${args[@]}"} || rc=$?
# ctest shows only the output of failed tests: a test that passed at its second start, after
# Wine failed to start it, is named here, so that such starts stay in sight.
if grep -h '^run-test: wine failed to start' "$build/Testing/Temporary/LastTest.log" 2>/dev/null; then
  echo "(the programs above were started once more; see $build/Testing/Temporary/LastTest.log)"
fi
exit "$rc"
