#!/usr/bin/env bash
# Four virtual oscilloscopes on one virtual-scope (--count 4, 1 ms per
# transfer): `romwrite-cli --all` against one single update of one of them,
# in the same run. Floor: the single update; target: --all at most 1.3x it.
# Reports the peak memory of the single update, and of the largest process
# of the --all run (the parent or one of its children: /usr/bin/time counts
# the children it waited for).
#   bench/all.sh [BUILD_DIR]
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
cli=$build/tools/romwrite-cli/romwrite-cli
work=$(mktemp -d)
trap 'kill $(jobs -pr) 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

"$build/tools/virtual-scope/make-sample-image" "$work/fw.iic"
"$build/tools/virtual-scope/virtual-scope" --port 0 --count 4 --latency-us 1000 >"$work/scope.out" &
for _ in $(seq 100); do
  port=$(sed -n 's/.*:\([0-9]*\)$/\1/p' "$work/scope.out")
  [ -n "$port" ] && break
  sleep 0.05
done
export ROMWRITE_USBIP=127.0.0.1:$port ROMWRITE_LIBUSB=off

peak() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1"; }
seconds() { sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$1" |
  awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }'; }

/usr/bin/time -v "$cli" -q -d "usbip:127.0.0.1:$port/1-1" "$work/fw.iic" 2>"$work/single.time"
/usr/bin/time -v "$cli" --all --json "$work/fw.iic" >"$work/all.json" 2>"$work/all.time"

single=$(seconds "$work/single.time")
all=$(seconds "$work/all.time")
echo "single update:      ${single} s, peak memory $(peak "$work/single.time") kB"
echo "--all over 4:       ${all} s, peak memory of its largest process $(peak "$work/all.time") kB"
jq -r '.results[] | "  \(.device.location): verified \(.verified)"' "$work/all.json"
awk -v a="$all" -v s="$single" 'BEGIN { printf "ratio --all / single: %.3f (target: at most 1.3)\n", a / s }'
