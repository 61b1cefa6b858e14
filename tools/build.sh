#!/usr/bin/env bash
# Sets the machine up (once), configures and builds into build/: everything, or only the
# targets named on the command line (and what they need).
# Usage: build.sh [target...]. Prints the build folder on stdout.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deps=$(bash "$root/tools/setup/setup-machine.sh")
build=${CORVANE_BUILD_DIR:-$root/build}
# A build folder configured against another dependency cache keeps that cache's library paths
# in its CMake cache: configure it afresh.
fresh=()
if [ -f "$build/CMakeCache.txt" ] && ! grep -qF "CURL_DIR:PATH=$deps/" "$build/CMakeCache.txt"; then
  fresh=(--fresh)
fi
# The test gateway is a loopback port of this build's own (the end-to-end tests and the demo
# gateway listen there); separate build folders get separate ports. Below the system's range of
# ephemeral ports (from 32768 on Linux, which Wine uses): any other test's server or connection
# may take a port of that range at any time, and the gateway would then not get its own.
gateway_port=$((20000 + $(printf '%s' "$build" | cksum | cut -d' ' -f1) % 12000))
say() { echo "build: $*" >&2; }
# Named targets are built as one goal target (top-level CMakeLists.txt), in one make run: make's
# percentage is per goal, and goals named one by one would each count from 0 again.
targets=()
goal=""
what="everything: about 8 min on 8 quiet cores"
if [ $# -gt 0 ]; then
  targets=(--target corvane_build_goal)
  goal=$(IFS=';'; echo "$*")
  what="$*"
  case " $* " in *" CorvaneInstaller "*) what="$what: about 6 min on 8 quiet cores" ;; esac
fi
if [ ! -f "$build/CMakeCache.txt" ] || [ ${#fresh[@]} -gt 0 ]; then
  say "configuring $build (under a minute)"
fi
cmake ${fresh[@]+"${fresh[@]}"} -S "$root" -B "$build" -G "Unix Makefiles" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-toolchain.cmake" \
  -DCORVANE_DEPS="$deps" -DCORVANE_TEST_GATEWAY_URL="https://127.0.0.1:$gateway_port" \
  -DCORVANE_INSTALL_SOURCE_TEST_URL="https://127.0.0.1:$gateway_port" -DCORVANE_BUILD_GOAL="$goal" >"$build.configure.log" 2>&1 || { cat "$build.configure.log" >&2; exit 1; }
# The build's percentage, at most every 10 s and only once it has run that long, so that a build
# with little or nothing to do says nothing.
progress() {
  local line percent shown="" started=$SECONDS last=$SECONDS
  while IFS= read -r line; do
    # Only lines of work: a build with nothing to compile lists its targets too.
    [[ $line =~ ^\[\ *([0-9]+)%\]\ (Building|Linking) ]] || continue
    percent=${BASH_REMATCH[1]}
    # Parallel jobs print their figures slightly out of order: a figure below the last one shown
    # is left out.
    [ $((SECONDS - last)) -ge 10 ] && [ "$percent" -gt "${shown:-0}" ] || continue
    if [ -z "$shown" ]; then
      say "compiling ($what, 3-4 times that on 2); log: $build.build.log"
    fi
    say "$percent% after $((SECONDS - started)) s"
    shown=$percent
    last=$SECONDS
  done
}
set +e
# CORVANE_BUILD_JOBS: fewer compilers at once, for a machine that several builds share.
cmake --build "$build" -j "${CORVANE_BUILD_JOBS:-$(nproc)}" ${targets[@]+"${targets[@]}"} 2>&1 | tee "$build.build.log" | progress
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  # The compiler's and the linker's own lines when there are any, else the end of the log.
  grep -E 'error|Error|undefined reference|No space' -A3 "$build.build.log" | head -n 60 >&2 || tail -n 40 "$build.build.log" >&2
  echo "build failed; whole log: $build.build.log" >&2
  exit 1
fi
# The shipped executable's size, against its 6 MB download budget.
exe="$build/src/corvane_install/CorvaneInstaller.exe"
if [ -f "$exe" ]; then echo "CorvaneInstaller.exe: $(stat -c %s "$exe") bytes (budget 6000000)" >&2; fi
echo "$build"
