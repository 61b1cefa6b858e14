#!/usr/bin/env bash
# Benchmark (not a test): N install-state writes and reads through the stores' wrapper under
# Wine, against the same statements and settings run by the host's sqlite3 command line.
# Usage: tools/store_bench/run.sh <build dir> [count]
set -euo pipefail
build=$(cd "$1" && pwd)
count=${2:-10000}
work=$(mktemp -d "$build/store-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

here=$(cd "$(dirname "$0")/.." && pwd)
# Drive b: of the test prefix is the build folder.
read -r wine_w wine_r < <("$here/wine/run-test.sh" "$build/wine/prefix" "$build" "$build/tools/store_bench.exe" \
  "b:\\$(basename "$work")\\wine.db" "$count" | tr -d '\r')
# The same statements over SQLite's C API alone, same SQLite build, same prefix.
read -r plain_w plain_r < <("$here/wine/run-test.sh" "$build/wine/prefix" "$build" "$build/tools/store_bench_plain.exe" \
  "b:\\$(basename "$work")\\plain.db" "$count" | tr -d '\r')

{
  echo "PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;PRAGMA busy_timeout = 5000;"
  echo "CREATE TABLE IF NOT EXISTS install_states(id INTEGER PRIMARY KEY AUTOINCREMENT,package_name varchar(256) unique,install_state TEXT);"
  for ((i = 0; i < count; i++)); do
    echo "REPLACE INTO install_states (package_name,install_state) VALUES ('com.bench.app$i','{\"pkgname\":\"com.bench.app$i\",\"status\":\"3\",\"percent\":\"100\"}');"
  done
} >"$work/write.sql"
{
  for ((i = 0; i < count; i++)); do
    echo "SELECT install_state FROM install_states WHERE package_name='com.bench.app$i';"
  done
} >"$work/read.sql"
ms() { date +%s%3N; }
t0=$(ms); sqlite3 "$work/host.db" <"$work/write.sql" >/dev/null; t1=$(ms)
sqlite3 "$work/host.db" <"$work/read.sql" >/dev/null; t2=$(ms)
host_w=$((t1 - t0)); host_r=$((t2 - t1))
echo "count=$count wine_writes_ms=$wine_w wine_reads_ms=$wine_r plain_wine_writes_ms=$plain_w plain_wine_reads_ms=$plain_r host_writes_ms=$host_w host_reads_ms=$host_r"
ratio() {  # ratio <label> <writes a> <writes b> <reads a> <reads b>
  awk -v l="$1" -v a="$2" -v b="$3" -v c="$4" -v d="$5" \
    'BEGIN { printf "%s writes=%.2f reads=%.2f total=%.2f\n", l, a / (b ? b : 1), c / (d ? d : 1), (a + c) / ((b + d) ? (b + d) : 1) }'
}
# Like with like: the wrapper against plain C on the same SQLite under Wine.
ratio "ratio wrapper/plain-c (both under wine)" "$wine_w" "$plain_w" "$wine_r" "$plain_r"
# Wine and the platform's own costs included: the wrapper under Wine against the host's sqlite3.
ratio "ratio wrapper-under-wine/host-sqlite3" "$wine_w" "$host_w" "$wine_r" "$host_r"
