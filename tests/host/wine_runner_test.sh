#!/usr/bin/env bash
# The wine test runner: it starts again only a program that Wine failed to start, fails a
# GoogleTest run cut short, shows the wine server's new log lines on a failure, takes the
# program's own exit code from the reporter when Wine killed a process after its end, and starts
# Wine's services only with a new server. Stand-ins for wine's commands record every call and
# run test programs as scripts; the display is a real Xvfb. Given a build, a prefix and a
# GoogleTest program, it also makes real wine fail to start that program once, and checks that
# Wine's error line shows and the program is started again; and makes the program and the
# reporter slow to exit, so that Wine kills both after their end, and checks the program's code
# still counts. Also that stop-prefix.sh tells a wait that timed out from one that failed.
# Usage: wine_runner_test.sh [<build folder> <prefix folder> <program.exe>]
set -uo pipefail
real_path=$PATH
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/wine-runner-test.XXXXXX")
prefix="$work/prefix"
fakes="$work/bin"
export FAKE_WINE_STATE="$work/state"
trap 'PATH="$fakes:$PATH" "$root/tools/wine/stop-prefix.sh" "$prefix"; rm -rf "$work"' EXIT
mkdir -p "$fakes" "$FAKE_WINE_STATE" "$prefix/dosdevices"
# A prefix that prefix.sh takes as set up already.
touch "$prefix/.corvane-ready" "$prefix/.corvane-fonts" "$prefix/.corvane-crashdialog"

# The server: -p starts one unless one runs (code 2, as wineserver), and says so on its
# standard error, which the runner keeps in the prefix's server log. -w ends with the code left
# in wait_code, if any.
cat >"$fakes/wineserver" <<'EOF'
#!/usr/bin/env bash
echo "wineserver $*" >>"$FAKE_WINE_STATE/calls"
case $1 in
  -p) [ -f "$FAKE_WINE_STATE/server" ] && exit 2
      touch "$FAKE_WINE_STATE/server"; echo "fake server: started" >&2 ;;
  -k) rm -f "$FAKE_WINE_STATE/server" ;;
  -w) [ -f "$FAKE_WINE_STATE/wait_code" ] && exit "$(cat "$FAKE_WINE_STATE/wait_code")" ;;
esac
exit 0
EOF
# wine: its own commands are recorded, a program (a script here) is run.
cat >"$fakes/wine" <<'EOF'
#!/usr/bin/env bash
echo "wine $*" >>"$FAKE_WINE_STATE/calls"
case $1 in wineboot|reg) exit 0 ;; esac
exec "$@"
EOF
printf '#!/usr/bin/env bash\necho "wineboot $*" >>"$FAKE_WINE_STATE/calls"\n' >"$fakes/wineboot"
# The reporter, as the runner finds it on drive B: (the scratch folder here): it runs the
# program named by its B: path and says the code the program ended with, or the Windows code a
# behaviour left in windows_code. A behaviour that leaves reporter_killed makes it end as Wine's
# server ends a process, after its line; one that leaves reporter_killed_early, before it; one
# that leaves reporter_start_failed, as its start of the program failed (its own line, code 1).
mkdir -p "$work/tools"
cat >"$work/tools/exit_reporter.exe" <<'EOF'
#!/usr/bin/env bash
named=$1
program="$(dirname "$0")/../${1#B:\\}"
shift
rm -f "$FAKE_WINE_STATE/windows_code" "$FAKE_WINE_STATE/reporter_killed" "$FAKE_WINE_STATE/reporter_killed_early" \
  "$FAKE_WINE_STATE/reporter_start_failed"
"$program" "$@"
code=$?
if [ -f "$FAKE_WINE_STATE/reporter_start_failed" ]; then
  printf 'exit_reporter: could not start %s: error 1359\r\n' "$named" >&2
  exit 1
fi
[ -f "$FAKE_WINE_STATE/windows_code" ] && code=$(cat "$FAKE_WINE_STATE/windows_code")
[ -f "$FAKE_WINE_STATE/reporter_killed_early" ] && exit 137
echo "exit_reporter: ended with code $code" >&2
[ -f "$FAKE_WINE_STATE/reporter_killed" ] && exit 137
exit $((code & 255))
EOF
chmod +x "$fakes"/* "$work/tools/exit_reporter.exe"
export PATH="$fakes:$PATH"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# What a test program does on one start: the lines it prints (CRLF ended, as a MinGW
# program's) and its exit code. "startfail" is Wine's failed start: its one error line, code 1.
cat >"$work/behaviours.sh" <<'EOF'
startfail() { echo 'err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: c0000018' >&2; exit 1; }
printed_then_startfail() { echo "hello"; startfail; }
# The same failure met by the program's start inside the reporter: Wine's line, then the reporter's.
startfail_in_reporter() { touch "$FAKE_WINE_STATE/reporter_start_failed"; startfail; }
printed_then_startfail_in_reporter() { echo "hello"; startfail_in_reporter; }
# The reporter could not start the program for a reason of its own: no Wine line beside it.
reporter_start_refused() { touch "$FAKE_WINE_STATE/reporter_start_failed"; exit 1; }
pass() {
  printf '%s\r\n' '[==========] Running 1 test from 1 test suite.' '[ RUN      ] Runner.Case' '[       OK ] Runner.Case (0 ms)' \
    '[==========] 1 test from 1 test suite ran. (3 ms total)' '[  PASSED  ] 1 test.'
  exit 0
}
silent() { exit 0; }
failed() { printf '%s\r\n' '[ RUN      ] Runner.Case' '[  FAILED  ] Runner.Case (0 ms)'; exit 3; }
# Its server died: code 0, and the output ends in the middle of the run.
cut() { printf '%s\r\n' '[==========] Running 2 tests from 1 test suite.' '[ RUN      ] Runner.Case'; exit 0; }
# Ended with 0, and Wine's server killed the reporter's host process after its line (code 137).
pass_killed_after_its_end() { touch "$FAKE_WINE_STATE/reporter_killed"; pass; }
# The host process killed before the reporter said anything.
pass_killed_before_the_report() { touch "$FAKE_WINE_STATE/reporter_killed_early"; pass; }
# An exception code whose low byte is 0 (0xC0000100): the host exit code alone would read 0.
pass_then_exception() { echo 3221225728 >"$FAKE_WINE_STATE/windows_code"; pass; }
server_complains() { echo "fake server: client 0042 died" >>"$WINEPREFIX.wineserver.log"; printf '[ RUN      ] Runner.Case\r\n'; exit 1; }
# start <count file> <behaviour of start 1> [of start 2]...
start() {
  local n=$(( $(cat "$1" 2>/dev/null || echo 0) + 1 ))
  echo "$n" >"$1"
  shift "$n"
  "${1:-silent}"
}
EOF
program() {  # program <name> <behaviour of start 1> [of start 2]...: prints the program's path
  local file="$work/$1.exe"
  shift
  printf '#!/usr/bin/env bash\n. %q\nstart %q %s\n' "$work/behaviours.sh" "$file.starts" "$*" >"$file"
  chmod +x "$file"
  echo "$file"
}
wineboots() { grep -c '^wine wineboot' "$FAKE_WINE_STATE/calls"; }

# Wine's services start with the server, not beside every test's start.
"$root/tools/wine/prefix.sh" "$prefix" "$work" || fail "prefix.sh failed with no server running"
[ "$(wineboots)" -eq 1 ] || fail "a new server: wineboot ran $(wineboots) times, not once"
grep -q '^fake server: started' "$prefix.wineserver.log" 2>/dev/null || fail "the server's standard error is not in $prefix.wineserver.log"
"$root/tools/wine/prefix.sh" "$prefix" "$work" || fail "prefix.sh failed with its server running"
[ "$(wineboots)" -eq 1 ] || fail "a running server: wineboot ran again"
rm "$FAKE_WINE_STATE/server"
"$root/tools/wine/prefix.sh" "$prefix" "$work" || fail "prefix.sh failed after its server ended"
[ "$(wineboots)" -eq 2 ] || fail "a server started again: wineboot did not run with it"

# case | runner option | behaviour of each start | exit code | starts | output has | output has not
cases=(
  "Wine's failed start is started once more|--gtest|startfail pass|0|2|starting it once more|"
  "a second failed start is a failure|--gtest|startfail startfail|1|2|ended with exit code 1|"
  "a program that printed anything is not started again|--gtest|printed_then_startfail pass|1|1|hello|once more"
  "Wine's failed start inside the reporter is started once more|--gtest|startfail_in_reporter pass|0|2|starting it once more|"
  "inside the reporter too, a program that printed anything is not started again|--gtest|printed_then_startfail_in_reporter pass|1|1|hello|once more"
  "the reporter's failed start without Wine's line is not started again|--gtest|reporter_start_refused pass|1|1|error 1359|once more"
  "a failed test is not started again|--gtest|failed pass|3|1|ended with exit code 3|once more"
  "a GoogleTest run cut short fails despite code 0|--gtest|cut|1|1|without GoogleTest's final summary|"
  "a GoogleTest program that printed nothing fails|--gtest|silent|1|1|without GoogleTest's final summary|"
  "GoogleTest's banner marks a GoogleTest program run without --gtest|-|cut|1|1|without GoogleTest's final summary|"
  "a GoogleTest run with its summary passes|--gtest|pass|0|1|[  PASSED  ] 1 test.|run-test:"
  "a program that is not a GoogleTest one may print nothing|-|silent|0|1||run-test:"
  "a failure shows the server's new log lines, not the old ones|--gtest|server_complains|1|1|fake server: client 0042 died|fake server: started"
  "a program Wine killed after it ended keeps its own code|--gtest|pass_killed_after_its_end|0|1|the program's own code counts|"
  "a host process killed before the report is a failure|--gtest|pass_killed_before_the_report|137|1|ended with exit code 137|own code counts"
  "an exception code with a low byte of 0 is a failure|--gtest|pass_then_exception|1|1|ended with code 3221225728|"
)
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r what option plan want_rc want_starts has has_not <<<"$c"
  n=$((n + 1))
  exe=$(program "case$n" $plan)
  args=("$prefix" "$work" "$exe")
  [ "$option" = - ] || args=("$option" "${args[@]}")
  before=$failures
  output=$("$root/tools/wine/run-test.sh" "${args[@]}" 2>&1)
  rc=$?
  starts=$(cat "$exe.starts" 2>/dev/null || echo 0)
  [ "$rc" -eq "$want_rc" ] || fail "$what: exit code $rc, wanted $want_rc"
  [ "$starts" -eq "$want_starts" ] || fail "$what: started $starts times, wanted $want_starts"
  [ -z "$has" ] || grep -qF -- "$has" <<<"$output" || fail "$what: the output lacks \"$has\""
  [ -z "$has_not" ] || ! grep -qF -- "$has_not" <<<"$output" || fail "$what: the output has \"$has_not\""
  [ "$failures" -eq "$before" ] || printf '%s\n' "--- output of \"$what\":" "$output" "---"
done

# stop-prefix.sh names a time-out only for timeout's own code (124, left by the stand-in here
# rather than waited for); a wait that fails gives its own code.
# wait code | its line has | its line has not ("" for no line at all)
stop_cases=("0||stop-prefix" "124|had not ended after 60 s|failed" "3|failed with code 3|60 s")
mkdir -p "$work/stopped-prefix"
for c in "${stop_cases[@]}"; do
  IFS='|' read -r code has has_not <<<"$c"
  echo "$code" >"$FAKE_WINE_STATE/wait_code"
  output=$("$root/tools/wine/stop-prefix.sh" "$work/stopped-prefix" 2>&1)
  rc=$?
  [ "$rc" -eq 0 ] || fail "stop-prefix, wait code $code: exit code $rc, wanted 0"
  [ -z "$has" ] || grep -qF -- "$has" <<<"$output" || fail "stop-prefix, wait code $code: the output lacks \"$has\": $output"
  ! grep -qF -- "$has_not" <<<"$output" || fail "stop-prefix, wait code $code: the output has \"$has_not\": $output"
done
rm -f "$FAKE_WINE_STATE/wait_code"

# Real wine, its real error line and the runner's real environment for it.
if [ $# -ge 3 ]; then
  build=$1
  real_prefix=$2
  real_program=$3
  if ! PATH=$real_path command -v cc >/dev/null; then
    echo "SKIP: no host C compiler (cc): the check against real wine did not run"
  else
    preload="$build/tests/host/take_shared_user_data.so"
    mkdir -p "$(dirname "$preload")"
    # Into the build, not the scratch folder: a Wine process that outlives the check keeps the
    # preload in its environment and would complain about a missing file in its children.
    PATH=$real_path cc -shared -fPIC -O1 -o "$preload" "$root/tests/host/take_shared_user_data.c" ||
      fail "the preload does not build"
    # Its server runs before the preload is set: one started under it would pass it to Wine's services.
    PATH=$real_path "$root/tools/wine/prefix.sh" "$real_prefix" "$build" || fail "prefix.sh failed for $real_prefix"
    output=$(PATH=$real_path LD_PRELOAD="$preload" TAKE_MARKER="$work/taken" TAKE_PROGRAM="$(basename "$real_program")" \
      "$root/tools/wine/run-test.sh" --gtest "$real_prefix" "$build" "$real_program" 2>&1)
    rc=$?
    before=$failures
    [ -f "$work/taken" ] || fail "real wine: the preload never took the page; the check proves nothing"
    [ "$rc" -eq 0 ] || fail "real wine: exit code $rc after a failed start, wanted 0"
    grep -q '^err:virtual:.*failed to map the shared user data' <<<"$output" ||
      fail "real wine: Wine's error line is not in the output (WINEDEBUG hides it?)"
    [ "$(grep -c 'starting it once more' <<<"$output")" -eq 1 ] || fail "real wine: not started exactly once more"
    [ "$failures" -eq "$before" ] || printf '%s\n' "--- output of the real wine check:" "$output" "---"

    # A program, and the reporter that started it, both slow to exit after their end: Wine's
    # server kills their host processes, and the program's own code 0 still counts.
    slow="$build/tests/host/slow_exit.so"
    PATH=$real_path cc -shared -fPIC -O1 -o "$slow" "$root/tests/host/slow_exit.c" || fail "the slow-exit preload does not build"
    output=$(PATH=$real_path LD_PRELOAD="$slow" SLOW_PROGRAM="$(basename "$real_program")" \
      "$root/tools/wine/run-test.sh" --gtest "$real_prefix" "$build" "$real_program" 2>&1)
    rc=$?
    before=$failures
    [ "$rc" -eq 0 ] || fail "real wine, slow exit: exit code $rc, wanted 0"
    grep -qF "host process ended with 137: Wine killed it after its end" <<<"$output" ||
      fail "real wine, slow exit: Wine did not kill the reporter after its end; the check proves nothing"
    grep -q '^\[  PASSED  \]' <<<"$output" || fail "real wine, slow exit: the program's summary is missing"
    [ "$failures" -eq "$before" ] || printf '%s\n' "--- output of the real wine slow-exit check:" "$output" "---"
  fi
fi

if [ "$failures" -ne 0 ]; then echo "$failures failures"; exit 1; fi
echo "all runner checks passed"
