#!/usr/bin/env bash
# Times a 200 MB loopback download by the teemo kit (in wine): with a per-connection rate cap
# over 1 and over 4 connections, and without the cap against the host's curl command line on
# the same server. Three runs each; prints the best of each and both ratios.
# Usage: tests/bench/teemo-bench.sh <build-folder> [uncapped-connections (default 4)]
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
free_conns=${2:-4}
root=$(cd "$(dirname "$0")/../.." && pwd)
prefix="$build/wine/prefix"
"$root/tools/wine/prefix.sh" "$prefix" "$build" >/dev/null
. "$root/tools/wine/wine-env.sh" "$prefix"
work=$(mktemp -d)
trap 'exec 3>&- ; rm -rf "$work"' EXIT
mkfifo "$work/in"
wine "$build/tests/bench/teemo_bench.exe" <"$work/in" >"$work/out" 2>/dev/null &
exec 3>"$work/in"
for _ in $(seq 300); do grep -q '^URL' "$work/out" 2>/dev/null && break; sleep 0.2; done
base=$(grep '^URL' "$work/out" | tr -d '\r' | cut -d' ' -f2)

own() {  # own <path> <connections>: seconds of one run
  local n
  n=$(grep -c '^OWN' "$work/out" || true)
  echo "run $1 $2" >&3
  until [ "$(grep -c '^OWN' "$work/out" || true)" -gt "$n" ]; do sleep 0.1; done
  grep '^OWN' "$work/out" | tail -n1 | tr -d '\r' | cut -d' ' -f2
}
min() { echo "$1 $2" | awk '{print ($1<$2)?$1:$2}'; }

c1=999; c4=999; free=999; cli=999
for _ in 1 2 3; do
  c1=$(min "$(own /capped.bin 1)" "$c1")
  c4=$(min "$(own /capped.bin 4)" "$c4")
  free=$(min "$(own /free.bin "$free_conns")" "$free")
  cli=$(min "$(curl -s -o "$work/cli.bin" -w '%{time_total}' "${base}free.bin")" "$cli")
done
echo quit >&3
wait
echo "capped, 1 connection: ${c1}s  capped, 4 connections: ${c4}s"
echo "uncapped, $free_conns connections: ${free}s  curl command line: ${cli}s"
awk -v a="$c1" -v b="$c4" 'BEGIN { printf "capped speed-up (4 / 1 connections): %.2f (goal >= 3.5)\n", a / b }'
awk -v a="$free" -v b="$cli" 'BEGIN { printf "uncapped rate ratio (kit / curl): %.2f (goal >= 0.95)\n", b / a }'
