#!/usr/bin/env bash
# The main job: builds the installer, starts the demo gateway (a local stand-in for the maker's
# gateway and download host, serving real 7z component archives of stand-in programs), runs a
# silent install in a fresh wine prefix and shows what it did: exit code, installed files,
# registry values, uninstall entry and log. Then it times the same work done by bare tools
# (curl, 7zz, the set-up programs) for comparison. Stops everything it started.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(bash "$root/tools/build.sh")
url=$(sed -n 's/^CORVANE_TEST_GATEWAY_URL:[A-Z]*=//p' "$build/CMakeCache.txt")
port=${url##*:}
case "$url" in https://127.0.0.1:*) ;; *) echo "demo: the build's test gateway is not local: $url" >&2; exit 1 ;; esac

prefix="$build/wine/demo-prefix"
# A fresh machine every time: the product must not be installed yet.
rm -rf "$prefix" "$prefix.home" "$prefix.display"
"$root/tools/wine/prefix.sh" "$prefix" "$build"
. "$root/tools/wine/wine-env.sh" "$prefix"
export DISPLAY=":$(cat "$prefix.display")"
key='HKLM\SOFTWARE\Pelkrow\Corvane'
# "api_debug_mode" selects the test gateway; the CA bundle makes its certificate trusted.
wine reg add "$key" /v api_debug_mode /t REG_QWORD /d 1 /f >/dev/null 2>&1
wine reg add "$key" /v HttpsCaBundle /d 'b:\test-certs\test-ca.pem' /f >/dev/null 2>&1

work=$(mktemp -d)
stop_file="$build/demo-gateway.stop"
rm -f "$stop_file"
gateway_pid=
cleanup() {
  touch "$stop_file"
  if [ -n "$gateway_pid" ]; then wait "$gateway_pid" 2>/dev/null || true; fi
  rm -rf "$work" "$stop_file"
  "$root/tools/wine/stop-prefix.sh" "$prefix"
}
trap cleanup EXIT
wine "$build/tools/demo_gateway.exe" --port "$port" --site 'b:\demo-site' --stop-file 'b:\demo-gateway.stop' \
  >"$work/gateway.log" 2>&1 </dev/null &
gateway_pid=$!
ca="$build/test-certs/test-ca.pem"
for _ in $(seq 300); do
  curl -s -o /dev/null --cacert "$ca" "$url/files/CorvaneStore.7z" -r 0-0 && break
  kill -0 "$gateway_pid" 2>/dev/null || { cat "$work/gateway.log" >&2; exit 1; }
  sleep 0.1
done
echo "demo gateway on $url"

now() { date +%s.%N; }
set +e
start=$(now)
# engine-type 1 keeps the Android image in the list: both components are installed.
wine "$build/src/corvane_install/CorvaneInstaller.exe" --mode 2 --engine-type 1 </dev/null >"$work/installer.out" 2>&1
code=$?
end=$(now)
set -e
install_s=$(awk -v a="$start" -v b="$end" 'BEGIN{printf "%.2f", b - a}')

drive_c="$prefix/drive_c"
echo
echo "== CorvaneInstaller.exe exited with $code after ${install_s}s"
echo
echo "== installed files"
(cd "$drive_c" && find "Program Files/Pelkrow" "CorvaneData" -maxdepth 5 2>/dev/null | sort | head -n 60) || true
echo
echo "== set-up programs run"
cat "$drive_c/users/Public/corvane-setup-runs.jsonl" 2>/dev/null | sed 's/^/  /' || echo "  (none)"
echo
echo "== registry values under $key"
wine reg query "$key" /s 2>/dev/null | tr -d '\r' | sed '/^$/d;s/^/  /' || true
echo
echo "== uninstall entry"
wine reg query 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r' |
  awk '/^HKEY/{show = ($0 ~ /Corvane|Pavoro/)} show && NF' | sed 's/^/  /' || true
log=""
for candidate in "$drive_c"/users/*/Temp/Pelkrow/Corvane/corvane_install.log; do
  if [ -f "$candidate" ]; then log=$candidate; break; fi
done
echo
if [ -n "$log" ]; then
  echo "== $log (last run)"
  awk '/^={65}$/{if(++rule%2==1){buf=""}} {buf=buf $0 "\n"} END{printf "%s", buf}' "$log"
else
  echo "== no log was written (expected under $drive_c/users/*/Temp/Pelkrow/Corvane/)"
fi

# The same work by bare tools: download by curl, unpack by 7zz, the set-up programs by wine.
echo
echo "== the same work by bare tools"
bare_start=$(now)
for name in CorvaneStore CorvaneImage; do
  curl -s --fail --cacert "$ca" -o "$work/$name.7z" "$url/files/$name.7z"
  7zz x -y -bd -bso0 -bsp0 "$work/$name.7z" -o"$work/$name"
  wine "$work/$name/Setup.exe" --install 1 >/dev/null 2>&1 </dev/null || true
done
bare_end=$(now)
bare_s=$(awk -v a="$bare_start" -v b="$bare_end" 'BEGIN{printf "%.2f", b - a}')
echo "installer ${install_s}s, bare tools ${bare_s}s, ratio $(awk -v a="$install_s" -v b="$bare_s" 'BEGIN{printf "%.2f", a / b}')"
echo
echo "demo gateway requests:"
touch "$stop_file"
wait "$gateway_pid" 2>/dev/null || true
gateway_pid=
sed 's/^/  /' "$work/gateway.log"
exit "$code"
