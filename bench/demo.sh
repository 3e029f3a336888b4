#!/usr/bin/env bash
# The README's first command on a fresh Debian 12 machine with two cores,
# timed from nothing: a minimal root with sudo (scripts/fresh-root.sh), an
# ordinary user, no package lists and an empty apt cache, both cores pinned
# with taskset; scripts/demo.sh without a display, as over SSH, from its
# start to the verified update. Target: 75 s; reports the time as a ratio
# to it, the packages installed and their download, and when each step
# began.
# Run as root on an otherwise idle machine:
#   bench/demo.sh [CORES [TARBALL]]      (CORES: 0,1)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cores=${1:-0,1}
tarball=${2:-$top/build/bench/debian12-minbase.tar}
taskset -c "$cores" "$top/scripts/fresh-root.sh" "$tarball" -- bash -c '
  before=$(dpkg-query -W | wc -l)
  start=$(date +%s%N)
  # each line with the seconds since the start, to see where the time goes
  { scripts/demo.sh 2>&1; echo "exit $?"; } | while IFS= read -r line; do
    now=$(date +%s%N)
    printf "%6.1f  %s\n" "$(( (now - start) / 1000000 ))e-3" "$line"
  done >demo.log
  end=$(date +%s%N)
  grep -q "  exit 0$" demo.log || { cat demo.log; exit 1; }
  grep -E "  (Installing|Fetched|Setting up (g\+\+|cmake|ninja)|Building|\[1/|No oscilloscope|Verified|exit)" demo.log
  grep -q "  Verified addresses 1 to 7167" demo.log || { cat demo.log; echo "demo: no verified update"; exit 1; }
  after=$(dpkg-query -W | wc -l)
  elapsed=$(( (end - start) / 1000000 ))
  echo
  echo "demo: $((elapsed / 1000)).$(printf %03d $((elapsed % 1000))) s from nothing on $(nproc) cores," \
       "$(awk -v t="$elapsed" "BEGIN { printf \"%.2f\", t / 75000 }") x the 75 s target"
  echo "demo: $((after - before)) packages installed ($(sed -n "s/.*  Need to get \([^ ]* [kMG]*B\).*/\1/p" demo.log | head -1) downloaded)"
'
