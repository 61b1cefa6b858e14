#!/usr/bin/env bash
# Cross-builds the third-party libraries the installer links against, from Debian's
# source packages (deps-recipe.sh says which and how), into a cache outside the clone.
#
# The cache folder is keyed by a hash of the recipe, the toolchain file and the source
# versions taken, so a changed recipe or a moved source builds a fresh cache and an
# unchanged one returns in about a second. Concurrent runs wait for each other on a lock.
# Prints the cache folder on stdout; everything else goes to a log inside the cache.
#
#   build-deps.sh          build when missing, print the folder
#   build-deps.sh --check  print the folder and exit 0 when it is complete, exit 1 otherwise
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cache_base=${CORVANE_DEPS_CACHE:-/var/cache/corvane-deps}
toolchain="$root/cmake/mingw-toolchain.cmake"
. "$here/deps-recipe.sh"

# The version each pin resolves to: the pinned one while any configured suite (main,
# updates or security) still has it, otherwise the newest one there is.
resolved=()
names=()
for pin in "${pins[@]}"; do names+=("${pin%%=*}"); done
available=$(apt-cache showsrc --only-source "${names[@]}" 2>/dev/null |
  awk '/^Package:/{p=$2} /^Version:/{print p "=" $2}')
for pin in "${pins[@]}"; do
  name=${pin%%=*}
  if grep -qxF "$pin" <<<"$available"; then
    resolved+=("$pin")
    continue
  fi
  newest=""
  for v in $(grep "^$name=" <<<"$available" | cut -d= -f2-); do
    if [ -z "$newest" ] || dpkg --compare-versions "$v" gt "$newest"; then newest=$v; fi
  done
  if [ -z "$newest" ]; then
    echo "build-deps: no source package $name in the configured deb-src suites (apt-get update?)" >&2
    exit 1
  fi
  resolved+=("$name=$newest")
done

recipe_hash=$( { cat "$here/deps-recipe.sh" "$toolchain"; printf '%s\n' "${resolved[@]}"; } | sha256sum | cut -c1-16)
prefix="$cache_base/$recipe_hash"

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi
if [ "${1:-}" = "--check" ]; then
  exit 1
fi

# Progress goes to stderr, one line per step; stdout carries only the folder.
say() { echo "build-deps: $*" >&2; }

# One builder per cache folder: a second run waits, then finds the finished cache.
mkdir -p "$cache_base"
exec 8>"$prefix.lock"
if ! flock -n 8; then
  say "another run is building the dependency cache $prefix; waiting for it"
  flock 8
fi
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

jobs=$(nproc)
work="$prefix.work"
rm -rf "$work" "$prefix"
mkdir -p "$work/src" "$prefix"
log="$prefix/build.log"
: >"$log"
export CORVANE_DEPS="$prefix"

fail() {
  echo "build-deps: $1 failed; last lines of $log:" >&2
  tail -n 40 "$log" >&2
  exit 1
}

fetch() {  # fetch <name=version> -> prints the extracted source folder
  local pin=$1 name=${1%%=*}
  (
    cd "$work/src"
    apt-get -q source "$pin" >>"$log" 2>&1
  ) 8>&- || fail "fetching $pin"
  find "$work/src" -mindepth 1 -maxdepth 1 -type d -name "${name}-*" | head -n 1
}

cmake_build() {  # cmake_build <name> <srcdir> [cmake args...]
  local name=$1 src=$2
  shift 2
  cmake -S "$src" -B "$work/build-$name" -G "Unix Makefiles" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
    -DBUILD_SHARED_LIBS=OFF "$@" >>"$log" 2>&1 8>&- || fail "configuring $name"
  cmake --build "$work/build-$name" -j "$jobs" >>"$log" 2>&1 8>&- || fail "building $name"
  cmake --install "$work/build-$name" >>"$log" 2>&1 8>&- || fail "installing $name"
}

# Rough time of each library's fetch and build on 8 quiet cores (3-4 times that on 2).
rough_time() {
  case $1 in
    openssl | curl | 7zip) echo "about 1.5 min" ;;
    sqlitecpp) echo "about 40 s" ;;
    googletest) echo "about 30 s" ;;
    *) echo "seconds" ;;
  esac
}
say "building the dependency cache: ${#resolved[@]} libraries cross-built from Debian's sources," \
  "about 8 min on 8 cores (3-4 times that on 2); log: $log"
started=$SECONDS
for i in "${!resolved[@]}"; do
  pin=${resolved[$i]}
  name=${pin%%=*}
  say "[$((i + 1))/${#resolved[@]}] $name ${pin#*=} ($(rough_time "$name"))"
  src=$(fetch "$pin")
  echo "== $name from $src" >>"$log"
  build_one "$name" "$src" 8>&-
  note=""
  [ "$pin" = "${pins[$i]}" ] || note=" (pinned ${pins[$i]}, not on the mirror)"
  echo "$pin <- $(basename "$src")$note" >>"$prefix/versions.txt"
done

# Host-only header libraries are reached through links, so that /usr/include itself
# never lands on the cross compiler's include path (glibc headers would shadow MinGW's).
mkdir -p "$prefix/hostinc"
ln -sfn /usr/include/nlohmann "$prefix/hostinc/nlohmann"
ln -sfn /usr/include/fmt "$prefix/hostinc/fmt"
ln -sfn /usr/include/stb "$prefix/hostinc/stb"

rm -rf "$work"
touch "$prefix/.complete"
say "dependency cache ready after $(( (SECONDS - started) / 60 )) min $(( (SECONDS - started) % 60 )) s: $prefix"
echo "$prefix"
