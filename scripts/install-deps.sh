#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks for romwrite:
#   install-deps.sh build   to build and run the programs (scripts/demo.sh)
#   install-deps.sh [all]   also every test's tools (scripts/test.sh, CI)
# The lists are the sections of scripts/packages.txt.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
case ${1:-all} in
  build) sections=" build " ;;
  all) sections=" build test " ;;
  *) echo "usage: install-deps.sh [build|all]" >&2; exit 64 ;;
esac
mapfile -t wanted < <(awk -v sections="$sections" '
  /^\[[a-z]+\]$/ { section = substr($0, 2, length($0) - 2); next }
  /^#/ || /^$/ { next }
  index(sections, " " section " ") { print }' "$here/packages.txt")
[ ${#wanted[@]} -gt 0 ] || { echo "install-deps.sh: no packages in $here/packages.txt" >&2; exit 1; }
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
