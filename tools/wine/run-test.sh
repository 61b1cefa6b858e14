#!/usr/bin/env bash
# Runs one Windows test program under wine in the project's test prefix.
# Usage: run-test.sh [--gtest] <prefix-folder> <folder-for-drive-b> <program.exe> [arguments...]
# --gtest: a GoogleTest program; it passes only when it printed GoogleTest's final summary.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
gtest=0
if [ "${1:-}" = --gtest ]; then
  gtest=1
  shift
fi
prefix=$1
drive_b=$2
shift 2
name=$(basename "$1")
"$here/prefix.sh" "$prefix" "$drive_b" || { echo "run-test: preparing $prefix failed" >&2; exit 1; }
. "$here/wine-env.sh" "$prefix"
export DISPLAY=":$(cat "$prefix.display" 2>/dev/null || echo 99)"

# What the prefix's persistent server says while this test runs is shown if the test fails:
# a server that ends or refuses a client explains a test that ended without a word.
server_log="$prefix.wineserver.log"
server_log_start=$(stat -c %s "$server_log" 2>/dev/null || echo 0)

# The program's output goes through a file, not straight into ctest's pipe: a Wine process that
# the test starts on demand (the desktop's explorer among them) inherits the descriptor and
# outlives the test, and ctest would wait for the pipe's end until that process exits. The
# file is followed while the program runs and the relay ends with the program.
out=$(mktemp "${TMPDIR:-/tmp}/run-test.XXXXXX")
trap 'rm -f "$out"' EXIT
# A test that finds a program of its own hung asks for every thread's stack of every process in
# the prefix by making C:\corvane-hang-request; the answer is C:\corvane-hang-stacks. winedbg is
# allowed for that one call only (it is disabled above so that a crash ends with its code); a
# Windows process cannot allow it for its children, whose loader reads the host environment.
hang_request="$WINEPREFIX/drive_c/corvane-hang-request"
hang_stacks="$WINEPREFIX/drive_c/corvane-hang-stacks"
watch_for_hangs() {
  local pid=$1
  while kill -0 "$pid" 2>/dev/null; do
    if [ -f "$hang_request" ]; then
      rm -f "$hang_request" "$hang_stacks"
      WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=;mshtml=" WINEDEBUG=-all \
        timeout 150 wine winedbg --command "bt all" >"$hang_stacks.part" 2>&1 </dev/null
      mv -f "$hang_stacks.part" "$hang_stacks"
    fi
    sleep 1
  done
}
# Every program is started through exit_reporter.exe, which tells the program's exit code as
# Windows gave it. Wine's server kills the host process of a Windows process that has not
# exited soon after its last thread ended (SIGKILL, so code 137), which a starved machine can
# cause: the code Windows gave is then known only to the reporter. A program outside the
# build's drive B: has no Windows path for the reporter, and is started by wine directly.
reporter="$drive_b/tools/exit_reporter.exe"
program_on_b=""
abs_program=$(realpath -m "$1")
abs_b=$(realpath -m "$drive_b")
if [[ $abs_program == "$abs_b"/* ]]; then
  rel=${abs_program#"$abs_b"}
  program_on_b="B:${rel//\//\\}"
fi
via_reporter=0
if [ -n "$program_on_b" ] && [ -f "$reporter" ]; then
  via_reporter=1
elif [ -n "$program_on_b" ]; then
  echo "run-test: $reporter is missing: $name is started directly, and an exit kill would count as a failure" >&2
fi
reported_line='^exit_reporter: ended with code '
# Runs the program once and sets rc to its exit code (see take_reported_code).
run_program() {
  rm -f "$hang_request" "$hang_stacks"
  if [ "$via_reporter" -eq 1 ]; then
    shift
    wine "$reporter" "$program_on_b" "$@" >"$out" 2>&1 &
  else
    wine "$@" >"$out" 2>&1 &
  fi
  local pid=$!
  watch_for_hangs "$pid" &
  local watcher=$!
  tail -n +1 -s 0.2 -f --pid="$pid" "$out"
  wait "$pid"
  rc=$?
  kill "$watcher" 2>/dev/null
  wait "$watcher" 2>/dev/null
  take_reported_code
}

# Now and then Wine cannot map its shared user data page and gives up before the program's
# first line, saying so only in this one error line. When that start is the reporter's start of
# the program, the reporter adds that it could not start it; that line counts as nothing ran
# only beside Wine's, since alone it may be a fault of the test's own. Anything else the program
# printed means it ran, and a second start would hide a real fault.
start_failure_line='failed to map the shared user data'
reporter_start_failed_line='^exit_reporter: could not start .*: error [0-9]+'
wine_did_not_start() {
  grep -aq "$start_failure_line" "$out" &&
    ! grep -avE -e "$start_failure_line" -e "$reported_line" -e "$reporter_start_failed_line" -e '^[[:space:]]*$' "$out" |
      grep -q .
}

# The program's code is the one the reporter saw it end with, which wins over its host process's
# own when the two differ (Wine killed the reporter or the program after that end). A Windows
# code whose low byte is 0 but is not 0 itself (an exception code) is a failure too, which a host
# exit code would hide. Without the reporter's line the host code stands.
take_reported_code() {
  local reported
  reported=$(grep -a "$reported_line" "$out" | tail -n 1 | tr -dc '0-9')
  [ -n "$reported" ] || return 0
  local code=$((reported & 255))
  [ "$reported" -eq 0 ] || [ "$code" -ne 0 ] || code=1
  if [ "$rc" -eq 137 ] && [ "$code" -ne 137 ]; then
    echo "run-test: $name ended with code $reported, but its host process ended with $rc: Wine killed it after its end (a process that does not exit soon after its last thread ended); the program's own code counts" >&2
  elif [ "$rc" -ne "$code" ]; then
    echo "run-test: $name ended with code $reported (its host process with $rc)" >&2
  fi
  rc=$code
}

run_program "$@"
if [ "$rc" -ne 0 ] && wine_did_not_start; then
  echo "run-test: wine failed to start $name before its first line (exit code $rc); starting it once more" >&2
  run_program "$@"
fi

# A program whose wine server dies under it ends with code 0 and a cut output. GoogleTest ends
# every run with its summary, so a run without one did not finish, whatever its code says.
# Its banner marks a GoogleTest program that was started by hand without --gtest.
if [ "$gtest" -eq 0 ] && grep -aqE '^\[==========\] Running [0-9]+ tests?' "$out"; then gtest=1; fi
if [ "$rc" -eq 0 ] && [ "$gtest" -eq 1 ] && ! grep -aqE '^\[  PASSED  \] [0-9]+ tests?\.' "$out"; then
  echo "run-test: $name ended with exit code 0 but without GoogleTest's final summary: its run was cut short" >&2
  rc=1
fi

if [ "$rc" -ne 0 ]; then
  # A program that ends before its first line leaves ctest nothing else to show.
  echo "run-test: $name ended with exit code $rc" >&2
  if [ -f "$server_log" ]; then
    # A log made afresh since (a new prefix) is shown whole.
    [ "$(stat -c %s "$server_log")" -ge "$server_log_start" ] || server_log_start=0
    if [ -n "$(tail -c +$((server_log_start + 1)) "$server_log" | tr -d '[:space:]')" ]; then
      echo "run-test: the wine server's log ($server_log) since this test started:" >&2
      tail -c +$((server_log_start + 1)) "$server_log" >&2
    fi
  fi
fi
exit "$rc"
