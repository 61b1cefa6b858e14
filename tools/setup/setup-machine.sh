#!/usr/bin/env bash
# Prepares a Debian 12 machine for building and testing the installer: Debian packages,
# source entries, and the cross-built dependency cache. Idempotent and quiet on success;
# prints the dependency cache folder on stdout.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=CORVANE_DEPS_CACHE bash "$0" "$@"
fi

packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  wine wine64 xvfb xauth cmake make perl python3 dpkg-dev ca-certificates openssl 7zip curl
  libz-mingw-w64-dev nlohmann-json3-dev libstb-dev libfmt-dev procps util-linux fonts-wqy-microhei
)

need_update=0
src_list=/etc/apt/sources.list.d/corvane-deb-src.sources
if [ ! -f "$src_list" ]; then
  # Sources of the main suite, from the mirror the machine already uses.
  uri=$(grep -hoE '^URIs: *\S+' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1 | awk '{print $2}')
  uri=${uri:-http://deb.debian.org/debian}
  cat >"$src_list" <<SRC
Types: deb-src
URIs: $uri
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  need_update=1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then need_update=1; fi

log=/var/log/corvane-setup.log
if [ "$need_update" -eq 1 ]; then
  apt-get update -q >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
fi
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >>"$log" 2>&1 ||
    { tail -n 40 "$log" >&2; exit 1; }
fi

bash "$here/build-deps.sh"
