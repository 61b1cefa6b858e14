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
wine "$@"
rc=$?
# A program that ends before its first line leaves ctest nothing else to show.
[ "$rc" -eq 0 ] || echo "run-test: $(basename "$1") ended with exit code $rc" >&2
exit "$rc"
