#!/usr/bin/env bash
# Collects and packs a 200 MiB log tree the way the diagnosis does (in wine): prints the
# program's own time and peak working set, and the wine process's peak resident size.
# Usage: tests/bench/diagnosis-bench.sh <build-folder>
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
prefix="$build/wine/prefix"
"$root/tools/wine/prefix.sh" "$prefix" "$build" >/dev/null
. "$root/tools/wine/wine-env.sh" "$prefix"
work="$build/diagnosis-bench"   # drive b: of the prefix is the build folder
rm -rf "$work"
mkdir -p "$work/tree/5.1.0.3/logs" "$work/out"
trap 'rm -rf "$work"' EXIT
# 25 log files of 8 MiB each: text that packs to about three quarters.
for i in $(seq -w 1 25); do
  head -c 6300000 /dev/urandom | base64 -w 100 >"$work/tree/5.1.0.3/logs/part$i.log"
  truncate -s 8388608 "$work/tree/5.1.0.3/logs/part$i.log"
done
echo "log tree: $(du -sm "$work/tree" | cut -f1) MiB"
/usr/bin/time -v wine "$build/tests/bench/diagnosis_bench.exe" "b:\\tests\\unit\\archives\\7za.dll" \
  "b:\\diagnosis-bench\\tree" "b:\\diagnosis-bench\\out\\CorvaneDiagnosis-1.7z" 2>"$work/time.txt" | tr -d '\r'
grep -E "Maximum resident|Elapsed" "$work/time.txt"
echo "pack: $(du -m "$work/out/CorvaneDiagnosis-1.7z" | cut -f1) MiB"
