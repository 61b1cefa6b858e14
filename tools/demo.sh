#!/usr/bin/env bash
# The main job: builds the installer, runs it under wine in a demo prefix and shows its log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(bash "$root/tools/build.sh")
prefix="$build/wine/demo-prefix"
trap '"$root/tools/wine/stop-prefix.sh" "$prefix"' EXIT
"$root/tools/wine/prefix.sh" "$prefix" "$build"
. "$root/tools/wine/wine-env.sh" "$prefix"
export DISPLAY=":$(cat "$prefix.display")"
set +e
wine "$build/src/corvane_install/CorvaneInstaller.exe" --mode=2 </dev/null
code=$?
set -e
echo "CorvaneInstaller.exe exited with $code"
log=""
for candidate in "$prefix"/drive_c/users/*/Temp/Pelkrow/Corvane/corvane_install.log; do
  if [ -f "$candidate" ]; then log=$candidate; break; fi
done
if [ -n "$log" ]; then
  echo "---- $log (last run) ----"
  awk '/^={65}$/{if(++rule%2==1){buf=""}} {buf=buf $0 "\n"} END{printf "%s", buf}' "$log"
else
  echo "---- no log was written (expected under $prefix/drive_c/users/*/Temp/Pelkrow/Corvane/) ----"
fi
exit "$code"
