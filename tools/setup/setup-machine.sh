#!/usr/bin/env bash
# Prepares a Debian 12 machine for building and testing the installer: Debian packages,
# source entries, and the cross-built dependency cache. Idempotent and quiet on success;
# prints the dependency cache folder on stdout.
#
# Everything is checked first as the calling user; root is needed (and sudo asked for, when
# the caller is not root) only when something has to be installed or built.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  wine wine64 xvfb xauth cmake make perl python3 dpkg-dev ca-certificates openssl 7zip curl
  libz-mingw-w64-dev nlohmann-json3-dev libstb-dev libfmt-dev procps util-linux fonts-wqy-microhei
  curl sqlite3
  clang-14 libclang-rt-14-dev zlib1g-dev
)
src_list=/etc/apt/sources.list.d/corvane-deb-src.sources

# deb-src entries for the distribution's suites (release, updates, security), each from the
# mirror the machine already uses for it: deb822 .sources files and the classic .list form.
wanted_sources() {
  local codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  {
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] && [ "$f" != "$src_list" ] || continue
      awk 'BEGIN{RS=""; FS="\n"}
        {
          types=""; uris=""; suites=""; enabled="yes"
          for (i = 1; i <= NF; i++) {
            line = $i; sub(/#.*/, "", line)
            if (match(line, /^[Tt]ypes:/)) types = substr(line, RLENGTH + 1)
            else if (match(line, /^URIs:/)) uris = substr(line, RLENGTH + 1)
            else if (match(line, /^Suites:/)) suites = substr(line, RLENGTH + 1)
            else if (match(line, /^Enabled:/)) enabled = substr(line, RLENGTH + 1)
          }
          if (types !~ /(^|[ \t])deb([ \t]|$)/ || enabled ~ /no/) next
          n = split(uris, u, /[ \t]+/); m = split(suites, s, /[ \t]+/)
          for (a = 1; a <= n; a++) for (b = 1; b <= m; b++) if (u[a] != "" && s[b] != "") print u[a], s[b]
        }' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      # deb [options] uri suite components...
      sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$f" | awk '$1 == "deb" && NF >= 3 {print $2, $3}'
    done
  } | awk -v c="$codename" '$2 == c || $2 == c "-updates" || $2 == c "-security"' | sort -u |
    awk -v c="$codename" '
      {uri[$2] = $1}
      END {
        if (!(c in uri)) uri[c] = "http://deb.debian.org/debian"
        if (!((c "-security") in uri)) uri[c "-security"] = "http://deb.debian.org/debian-security"
        if (!((c "-updates") in uri)) uri[c "-updates"] = uri[c]
        split(c " " c "-updates " c "-security", order, " ")
        for (i = 1; i <= 3; i++) {
          if (i > 1) print ""
          print "Types: deb-src"
          print "URIs: " uri[order[i]]
          print "Suites: " order[i]
          print "Components: main"
          print "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
        }
      }'
}

missing_packages() {
  local p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

# Progress goes to stderr, one line per step, only for steps that do something; stdout carries
# only the cache folder.
say() { echo "setup: $*" >&2; }

# As root: writes the source entries, installs what is missing and builds the cache.
install_as_root() {
  local log=/var/log/corvane-setup.log need_update=0 wanted missing
  : >"$log"
  wanted=$(wanted_sources)
  if [ "$(cat "$src_list" 2>/dev/null)" != "$wanted" ]; then
    say "adding deb-src entries for the distribution's suites ($src_list)"
    printf '%s\n' "$wanted" >"$src_list"
    need_update=1
  fi
  mapfile -t missing < <(missing_packages)
  if [ ${#missing[@]} -gt 0 ]; then need_update=1; fi
  if [ "$need_update" -eq 1 ]; then
    say "updating the package lists (apt-get update, under a minute); log: $log"
    apt-get update -q >>"$log" 2>&1 || { cat "$log" >&2; exit 1; }
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    say "installing ${#missing[@]} Debian packages (apt-get install, 2-5 min): ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >>"$log" 2>&1 ||
      { tail -n 40 "$log" >&2; exit 1; }
  fi
  bash "$here/build-deps.sh"
}

if [ "${1:-}" = "--as-root" ]; then
  install_as_root
  exit 0
fi

if [ "$(cat "$src_list" 2>/dev/null)" = "$(wanted_sources)" ] && [ -z "$(missing_packages)" ] &&
  bash "$here/build-deps.sh" --check 2>/dev/null; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  install_as_root
elif command -v sudo >/dev/null 2>&1; then
  echo "setup: Debian packages or the dependency cache are missing; installing them as root (sudo)" >&2
  exec sudo --preserve-env=CORVANE_DEPS_CACHE bash "$0" --as-root
else
  echo "setup-machine: packages or the dependency cache are missing, and installing them needs root (no sudo here)" >&2
  exit 1
fi
