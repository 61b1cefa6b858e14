#!/usr/bin/env bash
# Times a 100 MB loopback download by CurlDownloadFile (in wine) and by the host's curl
# command line against the same server, three runs each; prints the best of each and the ratio.
# Usage: tests/bench/download-bench.sh <build-folder>
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
prefix="$build/wine/prefix"
"$root/tools/wine/prefix.sh" "$prefix" "$build" >/dev/null
. "$root/tools/wine/wine-env.sh" "$prefix"
work=$(mktemp -d)
trap 'exec 3>&- ; rm -rf "$work"' EXIT
mkfifo "$work/in"
wine "$build/tests/bench/download_bench.exe" <"$work/in" >"$work/out" 2>/dev/null &
exec 3>"$work/in"
for _ in $(seq 100); do grep -q '^URL' "$work/out" 2>/dev/null && break; sleep 0.2; done
url=$(grep '^URL' "$work/out" | tr -d '\r' | cut -d' ' -f2)
own_best=999; cli_best=999
for _ in 1 2 3; do
  echo run >&3
  n=$(grep -c '^OWN' "$work/out" || true)
  until [ "$(grep -c '^OWN' "$work/out" || true)" -gt "$n" ]; do sleep 0.1; done
  own=$(grep '^OWN' "$work/out" | tail -n1 | cut -d' ' -f2)
  cli=$(curl -s -o "$work/cli.bin" -w '%{time_total}' "$url")
  own_best=$(echo "$own $own_best" | awk '{print ($1<$2)?$1:$2}')
  cli_best=$(echo "$cli $cli_best" | awk '{print ($1<$2)?$1:$2}')
done
echo quit >&3
wait
echo "CurlDownloadFile: ${own_best}s  curl command line: ${cli_best}s"
awk -v a="$own_best" -v b="$cli_best" 'BEGIN { printf "rate ratio (ours / command line): %.2f\n", b / a }'
