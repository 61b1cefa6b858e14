#!/usr/bin/env bash
# Stops what prefix.sh left running for a prefix: its persistent wineserver and its Xvfb.
# Usage: stop-prefix.sh <prefix-folder>... Safe for a prefix that never started; quiet unless a
# server outlives its wait or the wait fails (the server may then be left running, and a line
# says which).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for prefix in "$@"; do
  [ -d "$prefix" ] || continue
  (
    . "$here/wine-env.sh" "$prefix"
    wineserver -k >/dev/null 2>&1 </dev/null
    timeout 60 wineserver -w >/dev/null 2>&1 </dev/null
    rc=$?
    # 124 is timeout's own code; any other is the wait's failure, which says nothing of time.
    if [ "$rc" -eq 124 ]; then
      echo "stop-prefix: the server of $prefix was told to stop and had not ended after 60 s" >&2
    elif [ "$rc" -ne 0 ]; then
      echo "stop-prefix: waiting for the server of $prefix to end failed with code $rc" >&2
    fi
  )
  pid_file="$prefix.xvfb-pid"
  if [ -f "$pid_file" ]; then
    pid=$(cat "$pid_file")
    # Only the Xvfb this prefix started: the recorded id must still be an Xvfb.
    if [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "Xvfb" ]; then
      kill "$pid" 2>/dev/null
      for _ in $(seq 50); do [ -e "/proc/$pid" ] || break; sleep 0.1; done
    fi
    rm -f "$pid_file" "$prefix.display"
  fi
done
exit 0
