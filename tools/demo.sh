#!/usr/bin/env bash
# The main job: builds the installer and the demo gateway (a local stand-in for the maker's
# gateway and download host, serving real 7z component archives of stand-in programs), runs a
# silent install in a fresh wine prefix and shows what it did: exit code, installed files,
# registry values, uninstall entry and log. Then it does the same work by bare tools (curl for
# the same gateway requests and downloads, 7zz for the archives, the set-up programs under
# wine) and prints both, phase by phase, with the like-for-like ratio and the installer's peak
# working set. Stops everything it started.
#
# Usage: demo.sh [--repeat N]   N runs on fresh copies of the prefix (default 1); the figures
#                               printed last are the medians.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
repeat=1
while [ $# -gt 0 ]; do
  case $1 in
    --repeat) repeat=$2; shift 2 ;;
    --repeat=*) repeat=${1#*=}; shift ;;
    *) echo "usage: demo.sh [--repeat N]" >&2; exit 2 ;;
  esac
done
case $repeat in '' | *[!0-9]* | 0) echo "demo: --repeat takes a count of runs" >&2; exit 2 ;; esac

# Its own steps go to stderr, one line each, as the set-up's and the build's do.
say() { echo "demo: $*" >&2; }

# Only what the demo runs: the installer, the demo gateway and its site.
build=$(bash "$root/tools/build.sh" CorvaneInstaller demo_gateway)
url=$(sed -n 's/^CORVANE_TEST_GATEWAY_URL:[A-Z]*=//p' "$build/CMakeCache.txt")
port=${url##*:}
case "$url" in https://127.0.0.1:*) ;; *) echo "demo: the build's test gateway is not local: $url" >&2; exit 1 ;; esac

prefix="$build/wine/demo-prefix"
clean="$build/wine/demo-prefix.clean"
key='HKLM\SOFTWARE\Pelkrow\Corvane'
ca="$build/test-certs/test-ca.pem"
work=$(mktemp -d)
stop_file="$build/demo-gateway.stop"
gateway_pid=
stop_gateway() {
  touch "$stop_file"
  if [ -n "$gateway_pid" ]; then wait "$gateway_pid" 2>/dev/null || true; fi
  gateway_pid=
  rm -f "$stop_file"
}
cleanup() {
  stop_gateway
  rm -rf "$work"
  "$root/tools/wine/stop-prefix.sh" "$prefix"
  rm -rf "$clean"
}
trap cleanup EXIT

# A fresh machine every time: the product must not be installed yet. The prefix is made once
# and copied for each run, so that every run starts from the same state.
say "making a fresh wine prefix (about 20 s)"
"$root/tools/wine/stop-prefix.sh" "$prefix"
rm -rf "$prefix" "$prefix.home" "$prefix.display" "$clean"
"$root/tools/wine/prefix.sh" "$prefix" "$build"
(
  . "$root/tools/wine/wine-env.sh" "$prefix"
  # "api_debug_mode" selects the test gateway; the CA bundle makes its certificate trusted.
  wine reg add "$key" /v api_debug_mode /t REG_QWORD /d 1 /f >/dev/null 2>&1
  wine reg add "$key" /v HttpsCaBundle /d 'b:\test-certs\test-ca.pem' /f >/dev/null 2>&1
)
"$root/tools/wine/stop-prefix.sh" "$prefix"
cp -a "$prefix" "$clean"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.3f", b - a}'; }

# One timed step of the bare tools: "name seconds" into $run_dir/bare.
bare() {  # bare <phase> <command...>
  local phase=$1 a b
  shift
  a=$(now)
  "$@" >/dev/null 2>&1 </dev/null || true
  b=$(now)
  echo "$phase $(elapsed "$a" "$b")" >>"$run_dir/bare"
}
post() {  # post <path> <json body>: the same POST the installer makes, through the host's curl
  curl -s --fail --cacert "$ca" -o /dev/null -H 'Content-Type: application/json' --data "$2" "$url$1"
}

# The installer's phases, from the marks its log holds (seconds between marks), and its
# process start and exit (the wall time around the log). The phase names match the bare-tool
# steps below.
installer_phases() {  # installer_phases <log> <wall seconds>
  awk -v wall="$2" '
    function t(line,   s, p) {  # "[12-13 08:05:02.031] ..." -> seconds of the day
      s = substr(line, 8, 12); split(s, p, ":"); return p[1] * 3600 + p[2] * 60 + p[3]
    }
    function mark(name, line) { if (!(name in at)) at[name] = t(line) }
    /^={65}$/ { rule++; if (rule % 2 == 1) { delete at } next }
    / log start$/ { mark("start", $0) }
    /install source: / { mark("source", $0) }
    /\[DiskInfoList\]/ { mark("detail", $0) }
    /Installed with silent mode/ { mark("front", $0) }
    /self update body|not need self update/ { mark("policy", $0) }
    /request compinfo success/ { mark("list", $0) }
    /download success CorvaneStore/ { mark("dl1", $0) }
    /download success CorvaneImage/ { mark("dl2", $0) }
    /start install CorvaneStore/ { mark("inst1", $0) }
    /extract file success/ { if (!("x1" in at)) mark("x1", $0); else mark("x2", $0) }
    /install component success: CorvaneStore/ { mark("s1", $0) }
    /start install CorvaneImage/ { mark("inst2", $0) }
    /install component success: CorvaneImage/ { mark("s2", $0) }
    /SetMainVersion: / { mark("mv0", $0) }
    /set post registery success/ { mark("mv1", $0) }
    / log end$/ { mark("end", $0) }
    END {
      n = split("start source detail front policy list dl1 dl2 inst1 x1 s1 inst2 x2 s2 mv0 mv1 end", order, " ")
      for (i = 1; i <= n; i++) if (!(order[i] in at)) { print "missing " order[i]; exit 1 }
      printf "source %.3f\n", at["source"] - at["start"]
      printf "detail %.3f\n", at["detail"] - at["source"]
      printf "config_to_front %.3f\n", at["front"] - at["detail"]
      printf "policy_list %.3f\n", at["list"] - at["front"]
      printf "download1 %.3f\n", at["dl1"] - at["list"]
      printf "download2 %.3f\n", at["dl2"] - at["dl1"]
      printf "between %.3f\n", at["inst1"] - at["dl2"]
      printf "extract1 %.3f\n", at["x1"] - at["inst1"]
      printf "setup1 %.3f\n", at["s1"] - at["x1"]
      printf "extract2 %.3f\n", at["x2"] - at["s1"]
      printf "setup2 %.3f\n", at["s2"] - at["x2"]
      printf "registry %.3f\n", (at["mv0"] - at["s2"]) + (at["end"] - at["mv1"])
      printf "main_version %.3f\n", at["mv1"] - at["mv0"]
      printf "process %.3f\n", wall - (at["end"] - at["start"])
    }' "$1"
}

run_once() {  # run_once <index>
  run_dir="$work/run$1"
  mkdir -p "$run_dir"
  rm -rf "$prefix"
  cp -a "$clean" "$prefix"
  "$root/tools/wine/prefix.sh" "$prefix" "$build"
  (
    . "$root/tools/wine/wine-env.sh" "$prefix"
    export DISPLAY=":$(cat "$prefix.display")"
    rm -f "$stop_file"
    wine "$build/tools/demo_gateway.exe" --port "$port" --site 'b:\demo-site' --stop-file 'b:\demo-gateway.stop' \
      >"$run_dir/gateway.log" 2>&1 </dev/null &
    echo $! >"$run_dir/gateway.pid"
    wait
  ) &
  gateway_pid=$!
  # It says so once every route is in place; a request before that would get a 404.
  for _ in $(seq 600); do
    grep -q '^demo gateway listening' "$run_dir/gateway.log" 2>/dev/null && break
    kill -0 "$gateway_pid" 2>/dev/null || { cat "$run_dir/gateway.log" >&2; exit 1; }
    sleep 0.1
  done
  grep -q '^demo gateway listening' "$run_dir/gateway.log" || { echo "demo: the gateway did not start" >&2; exit 1; }

  . "$root/tools/wine/wine-env.sh" "$prefix"
  export DISPLAY=":$(cat "$prefix.display")"
  say "run $1 of $repeat: the installer's silent install (a few seconds)"
  set +e
  local start end
  start=$(now)
  # engine-type 1 keeps the Android image in the list: both components are installed.
  wine "$build/src/corvane_install/CorvaneInstaller.exe" --mode 2 --engine-type 1 </dev/null >"$run_dir/installer.out" 2>&1
  echo $? >"$run_dir/code"
  end=$(now)
  set -e
  elapsed "$start" "$end" >"$run_dir/wall"
  drive_c="$prefix/drive_c"
  log=""
  for candidate in "$drive_c"/users/*/Temp/Pelkrow/Corvane/corvane_install.log; do
    if [ -f "$candidate" ]; then log=$candidate; break; fi
  done
  [ -n "$log" ] && cp "$log" "$run_dir/installer.log"

  # The same work by bare tools, in the installer's order: the four gateway requests and the
  # two downloads by curl, unpacking by 7zz, the set-up programs under wine.
  # Inside the prefix's drive C: a program started from a host path outside every drive does
  # not find the options file beside it, and the store's Setup.exe would skip its work.
  say "run $1 of $repeat: the same work by bare tools (a few seconds)"
  local bare_dir="$drive_c/bare-files"
  mkdir -p "$bare_dir"
  : >"$run_dir/bare"
  bare source post /v3/pccvn_get_install_source '{"source_id":"CorvaneInstaller"}'
  bare detail post /pc_cvn/pccvn_get_app_detail '{"pkg_name":""}'
  bare policy_list post /pc_cvn/pccvn_get_downloader_policy '{}'
  bare policy_list post /v3/pccvn_client_update '{}'
  bare download1 curl -s --fail --cacert "$ca" -o "$bare_dir/CorvaneStore.7z" "$url/files/CorvaneStore.7z"
  bare download2 curl -s --fail --cacert "$ca" -o "$bare_dir/CorvaneImage.7z" "$url/files/CorvaneImage.7z"
  bare extract1 7zz x -y -bd -bso0 -bsp0 "$bare_dir/CorvaneStore.7z" -o"$bare_dir/CorvaneStore"
  bare setup1 wine "$bare_dir/CorvaneStore/Setup.exe" --install 1
  bare extract2 7zz x -y -bd -bso0 -bsp0 "$bare_dir/CorvaneImage.7z" -o"$bare_dir/CorvaneImage"
  bare setup2 wine "$bare_dir/CorvaneImage/Setup.exe" --install 1

  stop_gateway
}

for i in $(seq "$repeat"); do
  run_once "$i"
  if [ "$i" -eq 1 ]; then
    drive_c="$prefix/drive_c"
    echo
    echo "== CorvaneInstaller.exe exited with $(cat "$work/run1/code") after $(cat "$work/run1/wall")s"
    echo
    echo "== installed files"
    (cd "$drive_c" && find "Program Files/Pelkrow" "CorvaneData" -maxdepth 5 2>/dev/null | sort | head -n 60) || true
    echo
    echo "== set-up programs run (the installer's, then the bare tools')"
    sed 's/^/  /' "$drive_c/users/Public/corvane-setup-runs.jsonl" 2>/dev/null || echo "  (none)"
    echo
    echo "== registry values under $key"
    wine reg query "$key" /s 2>/dev/null | tr -d '\r' | sed '/^$/d;s/^/  /' || true
    echo
    echo "== uninstall entry"
    wine reg query 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r' |
      awk '/^HKEY/{show = ($0 ~ /Corvane|Pavoro/)} show && NF' | sed 's/^/  /' || true
    echo
    if [ -f "$work/run1/installer.log" ]; then
      echo "== the installer's log (last run)"
      awk '/^={65}$/{if(++rule%2==1){buf=""}} {buf=buf $0 "\n"} END{printf "%s", buf}' "$work/run1/installer.log"
    else
      echo "== no log was written (expected under $drive_c/users/*/Temp/Pelkrow/Corvane/)"
    fi
    echo
    echo "== demo gateway requests (run 1)"
    sed 's/^/  /' "$work/run1/gateway.log"
  fi
  "$root/tools/wine/stop-prefix.sh" "$prefix"
done

# The figures: one table per run, then the medians.
median() { sort -g | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# The fixed pause the main-version write must make (one try: 500 ms between the machine and the
# user value); the installer cannot be faster than that, the bare tools write no version.
fixed_pause=0.500
phases="source detail config_to_front policy_list download1 download2 between extract1 setup1 extract2 setup2 registry main_version process"
label() {
  case $1 in
    source) echo "install-source request" ;;
    detail) echo "app detail request" ;;
    config_to_front) echo "configuration done -> front end" ;;
    policy_list) echo "policy and component list" ;;
    download1) echo "download CorvaneStore.7z" ;;
    download2) echo "download CorvaneImage.7z" ;;
    between) echo "download end -> install stage (archive library)" ;;
    extract1) echo "extract CorvaneStore" ;;
    setup1) echo "CorvaneStore Setup.exe" ;;
    extract2) echo "extract CorvaneImage" ;;
    setup2) echo "CorvaneImage Setup.exe" ;;
    registry) echo "registry, entry, links, the rest" ;;
    main_version) echo "main-version write (fixed pause)" ;;
    process) echo "process start and exit" ;;
  esac
}
failed=0
: >"$work/ratios"
: >"$work/peaks"
for i in $(seq "$repeat"); do
  run_dir="$work/run$i"
  code=$(cat "$run_dir/code")
  [ "$code" = 0 ] || failed=$code
  if [ ! -f "$run_dir/installer.log" ] || ! installer_phases "$run_dir/installer.log" "$(cat "$run_dir/wall")" >"$run_dir/phases"; then
    echo "run $i: the installer's log lacks its phase marks (exit code $code): $(cat "$run_dir/phases" 2>/dev/null)" >&2
    [ "$failed" != 0 ] || failed=1
    continue
  fi
  awk '{s[$1] += $2} END {for (k in s) print k, s[k]}' "$run_dir/bare" >"$run_dir/bare-sum"
  inst_total=$(cat "$run_dir/wall")
  bare_total=$(awk '{s += $2} END {printf "%.3f", s}' "$run_dir/bare")
  ratio=$(awk -v a="$inst_total" -v p="$fixed_pause" -v b="$bare_total" 'BEGIN{printf "%.2f", (a - p) / b}')
  echo "$ratio" >>"$work/ratios"
  peak=$(sed -n 's/.*peak working set: \([0-9]*\) KiB.*/\1/p' "$run_dir/installer.log" | tail -n1)
  [ -n "$peak" ] && echo "$peak" >>"$work/peaks"
  echo
  echo "== run $i of $repeat: seconds per phase"
  printf '  %-48s %9s %11s\n' "phase" "installer" "bare tools"
  for p in $phases; do
    a=$(awk -v k="$p" '$1 == k {print $2}' "$run_dir/phases")
    b=$(awk -v k="$p" '$1 == k {printf "%.3f", $2}' "$run_dir/bare-sum")
    printf '  %-48s %9.2f %11s\n' "$(label "$p")" "$a" "${b:+$(printf '%.2f' "$b")}"
  done
  printf '  %-48s %9.2f %11.2f\n' "total" "$inst_total" "$bare_total"
  echo "  installer peak working set: ${peak:-?} KiB"
done
if [ -s "$work/ratios" ]; then
  echo
  echo "installer time less the fixed ${fixed_pause}s pause, over the bare tools' time; median of $(wc -l <"$work/ratios") run(s):"
  echo "like-for-like ratio: $(median <"$work/ratios")"
fi
if [ -s "$work/peaks" ]; then
  peak=$(median <"$work/peaks")
  echo "installer peak working set: $(awk -v k="$peak" 'BEGIN{printf "%.1f", k / 1024}') MB (median)"
fi
exit "$failed"
