#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks for romwrite, without a
# question asked (apt says yes, debconf asks nothing):
#   install-deps.sh build    to build and run the command line and the
#                            simulators (scripts/demo.sh without a display)
#   install-deps.sh window   also the window program (scripts/demo.sh)
#   install-deps.sh [all]    also every test's tools (scripts/test.sh, CI)
# The lists are the sections of scripts/packages.txt.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
case ${1:-all} in
  build) sections=" build " ;;
  window) sections=" build window " ;;
  all) sections=" build window test " ;;
  *) echo "usage: install-deps.sh [build|window|all]" >&2; exit 64 ;;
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
# sudo's env_reset drops the caller's environment: the frontend is given on
# apt's own command line, so that it reaches debconf through sudo too.
sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q -o Dpkg::Use-Pty=0)
echo "Installing ${#missing[@]} packages and what they need: ${missing[*]}"
"${apt[@]}" update -qq
"${apt[@]}" install -y --no-install-recommends "${missing[@]}"
