#!/usr/bin/env bash
# The main job: builds the installer, runs it under wine in a demo prefix and shows its log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(bash "$root/tools/build.sh")
prefix="$build/wine/demo-prefix"
"$root/tools/wine/prefix.sh" "$prefix" "$build"
. "$root/tools/wine/wine-env.sh" "$prefix"
export DISPLAY=":$(cat "$prefix.display")"
set +e
wine "$build/src/corvane_install/CorvaneInstaller.exe" --mode=2 </dev/null
code=$?
set -e
log=$(ls "$prefix"/drive_c/users/*/Temp/Pelkrow/Corvane/corvane_install.log 2>/dev/null | head -n 1)
echo "CorvaneInstaller.exe exited with $code"
echo "---- $log (last run) ----"
[ -n "$log" ] && awk '/^={65}$/{if(++rule%2==1){buf=""}} {buf=buf $0 "\n"} END{printf "%s", buf}' "$log"
exit "$code"
