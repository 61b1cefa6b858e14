#!/usr/bin/env bash
# Cross-builds the third-party libraries the installer links against, from Debian's
# source packages of the main suite, into a cache outside the clone.
#
# The cache folder is keyed by a hash of this recipe (and the toolchain file), so a
# recipe change builds a fresh cache and an unchanged recipe returns in seconds.
# Prints the cache folder on stdout; everything else goes to a log inside the cache.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cache_base=${CORVANE_DEPS_CACHE:-/var/cache/corvane-deps}
recipe_hash=$(cat "$0" "$root/cmake/mingw-toolchain.cmake" | sha256sum | cut -c1-16)
prefix="$cache_base/$recipe_hash"

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

# Source versions are those of the main suite at the time the recipe was written;
# when the mirror has moved on, the suite's current version is taken instead.
suite=bookworm
pins=(
  "openssl=3.0.20-1~deb12u2"
  "curl=7.88.1-10+deb12u15"
  "sqlitecpp=3.2.1-1"
  "googletest=1.12.1-0.2"
  "pugixml=1.13-0.2"
  "7zip=22.01+really26.01+dfsg-0+deb12u1"
  "cpp-httplib=0.11.4+ds-1+deb12u1"
)

jobs=$(nproc)
work="$prefix.work"
rm -rf "$work" "$prefix"
mkdir -p "$work/src" "$prefix"
log="$prefix/build.log"
: >"$log"
toolchain="$root/cmake/mingw-toolchain.cmake"
export CORVANE_DEPS="$prefix"

fail() {
  echo "build-deps: $1 failed; last lines of $log:" >&2
  tail -n 40 "$log" >&2
  exit 1
}

fetch() {  # fetch <pin> -> prints the extracted source folder
  local pin=$1 name=${1%%=*}
  (
    cd "$work/src"
    if ! apt-get -q source "$pin" >>"$log" 2>&1; then
      apt-get -q source "$name/$suite" >>"$log" 2>&1
    fi
  ) || fail "fetching $name"
  find "$work/src" -mindepth 1 -maxdepth 1 -type d -name "${name}-*" | head -n 1
}

cmake_build() {  # cmake_build <name> <srcdir> [cmake args...]
  local name=$1 src=$2
  shift 2
  cmake -S "$src" -B "$work/build-$name" -G "Unix Makefiles" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
    -DBUILD_SHARED_LIBS=OFF "$@" >>"$log" 2>&1 || fail "configuring $name"
  cmake --build "$work/build-$name" -j "$jobs" >>"$log" 2>&1 || fail "building $name"
  cmake --install "$work/build-$name" >>"$log" 2>&1 || fail "installing $name"
}

for pin in "${pins[@]}"; do
  src=$(fetch "$pin")
  name=${pin%%=*}
  echo "== $name from $src" >>"$log"
  case $name in
    openssl)
      (
        cd "$src"
        ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- no-shared no-tests \
          --prefix="$prefix" --libdir=lib >>"$log" 2>&1
        make -j "$jobs" build_libs >>"$log" 2>&1
        make install_dev >>"$log" 2>&1
      ) || fail openssl
      ;;
    curl)
      cmake_build curl "$src" -DCURL_USE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=ON \
        -DOPENSSL_ROOT_DIR="$prefix" -DHTTP_ONLY=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
        -DCURL_ZLIB=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_BROTLI=OFF \
        -DCURL_ZSTD=OFF -DENABLE_MANUAL=OFF -DCURL_DISABLE_ALTSVC=ON -DENABLE_UNICODE=ON
      ;;
    sqlitecpp)
      cmake_build sqlitecpp "$src" -DSQLITECPP_INTERNAL_SQLITE=ON -DSQLITECPP_RUN_CPPLINT=OFF \
        -DSQLITECPP_RUN_CPPCHECK=OFF -DSQLITECPP_BUILD_TESTS=OFF -DSQLITECPP_BUILD_EXAMPLES=OFF \
        -DSQLITE_ENABLE_COLUMN_METADATA=OFF
      ;;
    googletest)
      cmake_build googletest "$src" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
      ;;
    pugixml)
      cmake_build pugixml "$src" -DPUGIXML_BUILD_TESTS=OFF
      ;;
    7zip)
      (
        cd "$src/CPP/7zip/Bundles/Format7zF"
        make -j "$jobs" -f makefile.gcc IS_MINGW=1 MSYSTEM=1 IS_X64=1 DISABLE_RAR=1 CFLAGS_WARN_WALL= \
          CC=x86_64-w64-mingw32-gcc-posix CXX=x86_64-w64-mingw32-g++-posix \
          RC=x86_64-w64-mingw32-windres >>"$log" 2>&1
        mkdir -p "$prefix/bin"
        cp _o/7z.dll "$prefix/bin/7za.dll"
        x86_64-w64-mingw32-strip "$prefix/bin/7za.dll"
        # The library's interface headers, kept in the source's own tree (their includes
        # are relative), for the project's archive layer.
        cd "$src"
        hdr="$prefix/include/7zip-src"
        mkdir -p "$hdr"
        cp --parents C/*.h CPP/Common/*.h CPP/7zip/*.h CPP/7zip/Archive/IArchive.h DOC/License.txt "$hdr/"
      ) || fail 7zip
      ;;
    cpp-httplib)
      mkdir -p "$prefix/include"
      cp "$src/httplib.h" "$prefix/include/httplib.h" || fail cpp-httplib
      ;;
  esac
  echo "$pin <- $(basename "$src")" >>"$prefix/versions.txt"
done

# Host-only header libraries are reached through links, so that /usr/include itself
# never lands on the cross compiler's include path (glibc headers would shadow MinGW's).
mkdir -p "$prefix/hostinc"
ln -sfn /usr/include/nlohmann "$prefix/hostinc/nlohmann"
ln -sfn /usr/include/fmt "$prefix/hostinc/fmt"
ln -sfn /usr/include/stb "$prefix/hostinc/stb"

rm -rf "$work"
touch "$prefix/.complete"
echo "$prefix"
