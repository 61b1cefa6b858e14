#!/usr/bin/env bash
# Fuzzes the telemetry codec's reader and the collector-reply decoder with libFuzzer, in a
# native Linux build of those portable files (tools/fuzz/build.sh: clang, address and
# undefined-behaviour checks, a stand-in for the system's cipher calls).
# Not a test: run it by hand (ctest only builds the targets). Needs what build.sh needs.
#   tools/fuzz/run.sh [seconds per target, default 600] [output folder, default /tmp/tavrix-fuzz]
# Both targets run at once, one process each (under `taskset -c A,B` to keep them to two
# cores); their logs, corpora and any crash inputs stay in the output folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-600}
out=${2:-/tmp/tavrix-fuzz}
bash "$root/tools/fuzz/build.sh" "$out"
mkdir -p "$out/corpus/tag_reader" "$out/corpus/reply_decoder" "$out/crashes"
"$out/bin/make_seeds" "$out/corpus/tag_reader" "$out/corpus/reply_decoder"

pids=()
for target in tag_reader reply_decoder; do
  "$out/bin/fuzz_$target" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/crashes/$target-" "$out/corpus/$target" >"$out/$target.log" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
for target in tag_reader reply_decoder; do
  echo "== $target"
  # The last progress line (coverage, features, corpus) and the final statistics.
  grep -E '^#[0-9]+' "$out/$target.log" | tail -n 1 || true
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' "$out/$target.log" ||
    echo "   no statistics"
  echo "   corpus: $(find "$out/corpus/$target" -type f | wc -l) inputs"
  grep -E 'ERROR: |SUMMARY: ' "$out/$target.log" || echo "   no findings"
done
exit $status
