#!/usr/bin/env bash
# Extracts a 200 MB archive with several solid blocks through the archive layer (in wine) and
# with the host's 7zz, best of three runs each; prints both times and the ratio.
# Usage: tests/bench/archive-bench.sh <build-folder>
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
prefix="$build/wine/prefix"
"$root/tools/wine/prefix.sh" "$prefix" "$build" >/dev/null
. "$root/tools/wine/wine-env.sh" "$prefix"
work="$build/archive-bench"   # drive b: of the prefix is the build folder
rm -rf "$work"
mkdir -p "$work/src"
trap 'rm -rf "$work"' EXIT
# 20 files of 10 MB: text that packs to about three quarters, in solid blocks of 32 MB.
for i in $(seq -w 1 20); do head -c 7500000 /dev/urandom | base64 -w 100 >"$work/src/part$i.txt"; truncate -s 10000000 "$work/src/part$i.txt"; done
(cd "$work/src" && 7zz a -bd -bso0 -bsp0 -mx=5 -ms=32m "$work/bench.7z" .)
echo "archive: $(du -m "$work/bench.7z" | cut -f1) MB packed, $(du -sm "$work/src" | cut -f1) MB unpacked"
host_best=999
for _ in 1 2 3; do
  rm -rf "$work/host"
  start=$(date +%s.%N)
  7zz x -bd -bso0 -bsp0 -o"$work/host" "$work/bench.7z"
  end=$(date +%s.%N)
  host_best=$(awk -v a="$start" -v b="$end" -v best="$host_best" 'BEGIN { t = b - a; print (t < best) ? t : best }')
done
own=$(wine "$build/tests/bench/archive_bench.exe" "b:\\tests\\unit\\archives\\7za.dll" "b:\\archive-bench\\bench.7z" "b:\\archive-bench\\own" 2>&1 | tr -d '\r')
echo "$own"
own_best=$(echo "$own" | awk '/^OWN/ {print $2}')
diff -r "$work/src" "$work/own" >/dev/null && echo "layer output identical to the source"
echo "archive layer: ${own_best}s  7zz x: ${host_best}s"
awk -v a="$own_best" -v b="$host_best" 'BEGIN { printf "time ratio (layer / 7zz): %.2f\n", a / b }'
