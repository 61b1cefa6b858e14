#!/usr/bin/env bash
# Makes sure the project's test WINEPREFIX exists and its wineserver and Xvfb run.
# Usage: prefix.sh <prefix-folder> [folder-for-drive-b]. Safe to call from many tests at once.
# Drive b: shows the build tree, so test programs see their files under plain DOS paths.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(realpath -m "$1")
drive_b=${2:+$(realpath -m "$2")}
mkdir -p "$(dirname "$prefix")"
. "$here/wine-env.sh" "$prefix"

exec 9>"$prefix.lock"
flock 9

# The skins name "Microsoft YaHei"; without a CJK face Chinese texts draw as boxes.
add_font_mapping() {
  wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v 'Microsoft YaHei' /d 'WenQuanYi Micro Hei' /f >/dev/null 2>&1 </dev/null 9>&-
}
# A crashing test program must end with its code: no crash dialog, whatever winedbg does.
add_no_crash_dialog() {
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1 </dev/null 9>&-
}

if [ ! -f "$prefix/.corvane-ready" ]; then
  rm -rf "$prefix"
  wineboot -i >/dev/null 2>&1 </dev/null 9>&-
  wine reg add 'HKCU\Software\Wine' /v Version /d win10 /f >/dev/null 2>&1 </dev/null 9>&-
  add_font_mapping
  add_no_crash_dialog
  # The calls above ran under a server that wine started by itself, which ends the moment its
  # last program does; it must be gone before the persistent one below can take its place.
  wineserver -w 9>&-
  # Drive z: is the host's root: a probe that writes into a drive root must never reach it.
  rm -f "$prefix/dosdevices/z:"
  # The user folders come as links into $HOME; make them real folders inside the prefix.
  for link in "$prefix"/drive_c/users/*/*; do
    if [ -L "$link" ]; then rm -f "$link"; mkdir -p "$link"; fi
  done
  touch "$prefix/.corvane-fonts" "$prefix/.corvane-crashdialog" "$prefix/.corvane-ready"
fi

if [ -n "$drive_b" ] && [ "$(readlink "$prefix/dosdevices/b:" 2>/dev/null)" != "$drive_b" ]; then
  ln -sfn "$drive_b" "$prefix/dosdevices/b:"
fi

# A persistent server, and Wine's services started with their output detached:
# otherwise they inherit a test's pipe and a reader such as ctest waits until they exit.
# It must be started before any other wine call here: a server that wine starts by itself ends
# the moment its last program does, and would shut down and start again, with Wine's services,
# between two tests that run one after the other.
# The server keeps its standard error: its complaints go to a log beside the prefix, which
# run-test.sh shows when a test fails. Code 2 means a server already runs for this prefix.
server_log="$prefix.wineserver.log"
server_rc=0
wineserver -p >/dev/null 2>>"$server_log" </dev/null 9>&- || server_rc=$?
case $server_rc in
  0) server_started=1 ;;
  2) server_started=0 ;;
  *) echo "prefix: wineserver -p failed with exit code $server_rc (log: $server_log)" >&2; exit 1 ;;
esac
# Prefixes made before these settings came with the first set-up.
if [ ! -f "$prefix/.corvane-fonts" ]; then add_font_mapping; touch "$prefix/.corvane-fonts"; fi
if [ ! -f "$prefix/.corvane-crashdialog" ]; then add_no_crash_dialog; touch "$prefix/.corvane-crashdialog"; fi
# Wine's services stay up as long as the persistent server does: they are started once, with
# the server. A wineboot at every test's start would run beside the tests already running, and
# slow every start (seconds to a minute on a loaded machine).
if [ "$server_started" -eq 1 ]; then
  wine wineboot >/dev/null 2>&1 </dev/null 9>&- || true
fi
# A prefix update by wineboot (also one that wine starts by itself) can bring drive z: (the
# host's root) back: remove it every time.
rm -f "$prefix/dosdevices/z:"

# One Xvfb for window tests. Display numbers are machine-wide: one chooser at a time, and a
# display taken by someone else in the meantime (the new server exits at once) means the next.
display_file="$prefix.display"
# A socket alone is not a server: one killed without clean-up (a session that ended) leaves it.
display_live() {
  [ -f "$display_file" ] && [ -S "/tmp/.X11-unix/X$(cat "$display_file")" ] &&
    [ -f "$prefix.xvfb-pid" ] && kill -0 "$(cat "$prefix.xvfb-pid")" 2>/dev/null
}
if ! display_live; then
  exec 7>/tmp/corvane-xvfb.lock
  flock 7
  for n in $(seq 90 140); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
      setsid Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 </dev/null 9>&- 7>&- &
      pid=$!
      for _ in $(seq 100); do
        [ -S "/tmp/.X11-unix/X$n" ] && break
        [ -e "/proc/$pid" ] || break
        sleep 0.1
      done
      if [ -S "/tmp/.X11-unix/X$n" ] && [ -e "/proc/$pid" ]; then
        echo "$pid" >"$prefix.xvfb-pid"
        echo "$n" >"$display_file"
        break
      fi
    fi
  done
  exec 7>&-
fi
