#!/usr/bin/env bash
# The AppStream metainfo as installed and the desktop entry: appstreamcli
# (pedantic, offline) and desktop-file-validate find nothing at all to say,
# each metainfo names the release of project(VERSION), and it provides the
# modalias of every product the udev rule gives access to, so a software
# centre offers the updater for each of them.
#   metainfo.sh VERSION RULE DESKTOP METAINFO...
set -euo pipefail
version=${1:?version} rule=${2:?udev rule} desktop=${3:?desktop entry}; shift 3
status=0
fail() { echo "FAIL: $*"; status=1; }

out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate $desktop: exit $?"
[ -z "$out" ] || fail "desktop-file-validate $desktop: $out"

vendor=$(sed -n 's/.*ATTR{idVendor}!="\([0-9a-f]\{4\}\)".*/\1/p' "$rule")
products=$(sed -n 's/.*ATTR{idProduct}=="\([0-9a-f]\{4\}\)".*/\1/p' "$rule")
[ -n "$vendor" ] && [ -n "$products" ] || fail "$rule: no vendor or product found"
for file in "$@"; do
  out=$(appstreamcli validate --pedantic --no-net --no-color "$file" 2>&1) || fail "appstreamcli validate $file: exit $?"
  ! grep -E '^[EWIP]: ' <<<"$out" || fail "appstreamcli validate --pedantic $file: the issues above"
  grep -q "<release version=\"$version\" date=\"[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]\"/>" "$file" ||
    fail "$file names no release $version"
  for product in $products; do
    alias="usb:v${vendor^^}p${product^^}d*"
    grep -qF "<modalias>$alias</modalias>" "$file" || fail "$file does not provide $alias"
  done
done
[ "$status" -ne 0 ] || echo "valid: $desktop $*; modaliases for ${vendor}: $(echo $products)"
exit "$status"
