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

# The store product (the main component): its set-up program, launcher, uninstaller, store,
# engine and the key files the installer checks. Every program is the test helper. Setup.exe
# records its runs in the public folder so the demo can show them, and puts the store's programs
# where the real set-up puts them (the component's versioned folder, version 5.1.0.0 as the
# manifest below says), so the installer's hand-off finds the store; the store records each
# start.
main="$work/CorvaneStore"
mkdir -p "$main/resources/icon"
for exe in Setup.exe CorvaneLauncher.exe Uninstall.exe CorvaneStore.exe Corvane.exe; do cp "$helper" "$main/$exe"; done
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
cp "$helper" "$image/Setup.exe"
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
