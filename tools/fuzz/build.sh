#!/usr/bin/env bash
# Builds the two fuzz targets and their seed writer natively (clang, libFuzzer, address and
# undefined-behaviour checks) from the portable protocol files, with host_cipher.cpp standing in
# for the system's crypto. A ctest entry runs this, so that the targets cannot stop building
# unnoticed; tools/fuzz/run.sh runs them. Needs clang-14, libclang-rt-14-dev and zlib1g-dev
# (tools/setup/setup-machine.sh installs them).
#   tools/fuzz/build.sh <output folder>   (the programs go to <output folder>/bin)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:?usage: build.sh <output folder>}
cxx=${CXX_FUZZ:-$(command -v clang++-14 || command -v clang++ || true)}
if [ -z "$cxx" ]; then
  echo "fuzz build: no clang++ (tools/setup/setup-machine.sh installs clang-14)" >&2
  exit 1
fi
mkdir -p "$out/bin" "$out/obj"
src="$root/tavrix_sdk/src"
sources=("$src/report/protocol/tag_stream.cpp" "$src/report/protocol/packages.cpp"
         "$src/report/protocol/frame_protection.cpp" "$src/report/protocol/frame.cpp"
         "$root/tools/fuzz/host_cipher.cpp" "$root/tools/fuzz/fuzz_tag_reader.cpp"
         "$root/tools/fuzz/fuzz_reply_decoder.cpp" "$root/tools/fuzz/make_seeds.cpp")
flags=(-std=c++20 -O1 -g -I "$src" -Wall -Wextra -Werror)
# Every object carries the fuzzer's coverage hooks; only the targets link libFuzzer's main.
san=(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
# The objects are compiled at once, each into its own file; the first failure is shown whole.
pids=()
for s in "${sources[@]}"; do
  o="$out/obj/$(basename "${s%.cpp}").o"
  "$cxx" "${flags[@]}" "${san[@]}" -fsanitize=fuzzer-no-link -c "$s" -o "$o" >"$o.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    o="$out/obj/$(basename "${sources[$i]%.cpp}").o"
    echo "fuzz build: compiling ${sources[$i]#"$root"/} failed:" >&2
    cat "$o.log" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] || exit 1
lib=("$out/obj/tag_stream.o" "$out/obj/packages.o" "$out/obj/frame_protection.o" "$out/obj/frame.o"
     "$out/obj/host_cipher.o")
"$cxx" "${san[@]}" -fsanitize=fuzzer "$out/obj/fuzz_tag_reader.o" "${lib[@]}" -lz -o "$out/bin/fuzz_tag_reader"
"$cxx" "${san[@]}" -fsanitize=fuzzer "$out/obj/fuzz_reply_decoder.o" "${lib[@]}" -lz -o "$out/bin/fuzz_reply_decoder"
"$cxx" "${san[@]}" "$out/obj/make_seeds.o" "${lib[@]}" -lz -o "$out/bin/make_seeds"
