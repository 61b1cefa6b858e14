#!/usr/bin/env bash
# Makes the demo gateway's site: real 7z component archives holding stand-in programs, the
# component manifest (name, type, size, md5, version) and the install configuration.
# usage: make-demo-site.sh <7zz> <corvane_test_helper.exe> <icon.ico> <output folder>
set -euo pipefail
sevenzip=$1
helper=$2
icon=$3
out=$4
export LC_ALL=C.UTF-8
rm -rf "$out"
mkdir -p "$out/files"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The set-up programs are windowed programs, as a set-up program shown to the user is. A console
# program started by a windowed one (the installer) makes Wine start a console host process for
# each run, which a run from a terminal (the demo's bare tools) never pays for.
windowed_copy() {  # windowed_copy <exe> <copy>: the same program, its PE subsystem set to windowed (2)
  cp "$1" "$2"
  local pe subsystem
  pe=$(od -An -tu4 -j60 -N4 "$2" | tr -d ' ')
  [ "$(od -An -c -j"$pe" -N2 "$2" | tr -d ' ')" = PE ] || { echo "make-demo-site: $1 is not a PE file" >&2; exit 1; }
  subsystem=$(od -An -tu2 -j$((pe + 92)) -N2 "$2" | tr -d ' ')
  case $subsystem in
    2) ;;
    3) printf '\002' | dd of="$2" bs=1 seek=$((pe + 92)) conv=notrunc status=none ;;
    *) echo "make-demo-site: $1 has subsystem $subsystem" >&2; exit 1 ;;
  esac
}

# The store product (the main component): its set-up program, launcher, uninstaller, store,
# engine and the key files the installer checks. Every program is the test helper, Setup.exe a
# windowed copy of it. Setup.exe records its runs in the public folder so the demo can show
# them, and puts the store's programs where the real set-up puts them (the component's
# versioned folder, version 5.1.0.0 as the manifest below says), so the installer's hand-off
# finds the store; the store records each start.
main="$work/CorvaneStore"
mkdir -p "$main/resources/icon"
for exe in CorvaneLauncher.exe Uninstall.exe CorvaneStore.exe Corvane.exe; do cp "$helper" "$main/$exe"; done
windowed_copy "$helper" "$main/Setup.exe"
cp "$icon" "$main/resources/icon/apk.ico"
printf -- '--helper-record=C:\\users\\Public\\corvane-setup-runs.jsonl\n--helper-place-store=5.1.0.0\n' >"$main/Setup.exe.helper"
printf -- '--helper-record=C:\\users\\Public\\corvane-store-runs.jsonl\n' >"$main/CorvaneStore.exe.helper"
# Some bulk, so the download and unpack take measurable time.
head -c 12000000 /dev/urandom >"$main/resources/engine.pak"
(cd "$main" && "$sevenzip" a -bd -bso0 -bsp0 -mx=1 "$out/files/CorvaneStore.7z" .)

# A variant whose set-up program fails (the end-to-end tests serve it in place of the main one).
mkdir -p "$out/variants"
printf -- '--helper-record=C:\\users\\Public\\corvane-setup-runs.jsonl\n--helper-exit=5\n' >"$main/Setup.exe.helper"
(cd "$main" && "$sevenzip" a -bd -bso0 -bsp0 -mx=1 "$out/variants/CorvaneStore-setup-fails.7z" .)

# A newer installer for the self-update hand-off (the stand-in program).
cp "$helper" "$out/variants/CorvaneInstaller.exe"

# The Android image: a second component with its own set-up program.
image="$work/CorvaneImage"
mkdir -p "$image"
windowed_copy "$helper" "$image/Setup.exe"
printf -- '--helper-record=C:\\users\\Public\\corvane-setup-runs.jsonl\n' >"$image/Setup.exe.helper"
head -c 6000000 /dev/urandom >"$image/system.img"
(cd "$image" && "$sevenzip" a -bd -bso0 -bsp0 -mx=1 "$out/files/CorvaneImage.7z" .)

entry() {  # name type
  local file="$out/files/$1.7z"
  printf '{"name":"%s","type":%d,"size":%d,"md5":"%s","version":"5.1.0.0"}' \
    "$1" "$2" "$(stat -c %s "$file")" "$(md5sum "$file" | cut -d' ' -f1)"
}
printf '{"version":"5.1.0.0","exp_id":"demo","components":[%s,%s]}\n' \
  "$(entry CorvaneStore 1)" "$(entry CorvaneImage 3)" >"$out/components.json"

# Silent, both links, no store launch after the install.
cat >"$out/install_config.json" <<'JSON'
{"app_id":"","app_type":0,"channel_id":2000,"install_priority":0,"build_id":1,"display_name":"PelkrowPavoro","pullup_type":0,"app_pullup_type":0,"install_mode":2,"report_info":{"demo":1},"create_desktop_link":1,"auto_start_market":0,"create_start_menu_link":1,"create_service":0,"client_pseudo_protocol":"","show_tray_icon":0,"ctrl_code":0}
JSON
