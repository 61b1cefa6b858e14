#!/usr/bin/env bash
# Runs one Windows test program under wine in the project's test prefix.
# Usage: run-test.sh <prefix-folder> <folder-for-drive-b> <program.exe> [arguments...]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prefix=$1
drive_b=$2
shift 2
"$here/prefix.sh" "$prefix" "$drive_b" || { echo "run-test: preparing $prefix failed" >&2; exit 1; }
. "$here/wine-env.sh" "$prefix"
export DISPLAY=":$(cat "$prefix.display" 2>/dev/null || echo 99)"
# The program's output goes through a file, not straight into ctest's pipe: a Wine process that
# the test starts on demand (the desktop's explorer among them) inherits the descriptor and
# outlives the test, and ctest would wait for the pipe's end until that process exits. The
# file is followed while the program runs and the relay ends with the program.
out=$(mktemp "${TMPDIR:-/tmp}/run-test.XXXXXX")
trap 'rm -f "$out"' EXIT
wine "$@" >"$out" 2>&1 &
pid=$!
tail -n +1 -s 0.2 -f --pid="$pid" "$out"
wait "$pid"
rc=$?
# A program that ends before its first line leaves ctest nothing else to show.
[ "$rc" -eq 0 ] || echo "run-test: $(basename "$1") ended with exit code $rc" >&2
exit "$rc"
