#!/usr/bin/env bash
# Fuzzes the telemetry codec's reader and the collector-reply decoder with libFuzzer, in a
# native Linux build of those portable files (clang, address and undefined-behaviour checks).
# Not a test: run it by hand. Needs clang with its runtime (Debian: clang-14 and
# libclang-rt-14-dev), zlib1g-dev and libssl-dev.
#   tools/fuzz/run.sh [seconds per target, default 600] [output folder, default /tmp/tavrix-fuzz]
# Both targets run at once; their logs, corpora and any crash inputs stay in the output folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-600}
out=${2:-/tmp/tavrix-fuzz}
cxx=${CXX:-$(command -v clang++-14 || command -v clang++)}
mkdir -p "$out/bin" "$out/corpus/tag_reader" "$out/corpus/reply_decoder" "$out/crashes"
src="$root/tavrix_sdk/src"
pure=("$src/report/protocol/tag_stream.cpp" "$src/report/protocol/packages.cpp"
      "$src/report/protocol/frame_protection.cpp" "$src/report/protocol/frame.cpp")
flags=(-std=c++20 -O1 -g -I "$src" -Wall -Wextra -Werror)
san=(-fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
"$cxx" "${flags[@]}" "${san[@]}" "$root/tools/fuzz/fuzz_tag_reader.cpp" "${pure[@]}" -lssl -lcrypto -lz -o "$out/bin/fuzz_tag_reader"
"$cxx" "${flags[@]}" "${san[@]}" "$root/tools/fuzz/fuzz_reply_decoder.cpp" "${pure[@]}" -lssl -lcrypto -lz -o "$out/bin/fuzz_reply_decoder"
"$cxx" "${flags[@]}" -fsanitize=address,undefined "$root/tools/fuzz/make_seeds.cpp" "${pure[@]}" -lssl -lcrypto -lz -o "$out/bin/make_seeds"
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
  echo "== $target: $(grep -E '^stat::number_of_executed_units' "$out/$target.log" || echo 'no stats')"
  grep -E 'ERROR: |SUMMARY: ' "$out/$target.log" || echo "   no findings"
done
exit $status
