#!/usr/bin/env bash
# A whole romwrite-cli update with its verify, over USB/IP through
# delay-relay to `virtual-scope --latency-us 1000`, at round trips of 0, 5,
# 20 and 50 ms: with one request in flight (ROMWRITE_USBIP_IN_FLIGHT=1, each
# request waits for the answer before it) and with the default. Each time is
# given as a ratio to the 0-ms run of the same depth; target: at 20 ms with
# the default, at most 1.2. Reports romwrite-cli's peak memory.
#   bench/remote.sh [BUILD_DIR] [ROUND_TRIPS_MS...]
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
shift || true
trips=("$@")
[ ${#trips[@]} -gt 0 ] || trips=(0 5 20 50)
cli=$build/tools/romwrite-cli/romwrite-cli
relay=$build/bench/delay-relay
work=$(mktemp -d)
trap 'kill $(jobs -pr) 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

"$build/tools/virtual-scope/make-sample-image" "$work/fw.iic"
"$build/tools/virtual-scope/virtual-scope" --port 0 --latency-us 1000 >"$work/scope.out" &
for _ in $(seq 100); do
  port=$(sed -n 's/.*:\([0-9]*\)$/\1/p' "$work/scope.out")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "virtual-scope did not start" >&2; exit 1; }

peak() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1"; }
seconds() { sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$1" |
  awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }'; }

# One update through a relay of `round trip` ms, `depth` in flight ("": the default).
run() {
  local trip=$1 depth=$2 listen relay_pid
  for _ in $(seq 20); do
    listen=$(shuf -i 20000-60000 -n 1)
    "$relay" --listen "$listen" --to "127.0.0.1:$port" --round-trip-ms "$trip" 2>"$work/relay.err" &
    relay_pid=$!
    sleep 0.2
    kill -0 "$relay_pid" 2>/dev/null && break
  done
  env ROMWRITE_USBIP="127.0.0.1:$listen" ROMWRITE_LIBUSB=off ROMWRITE_USBIP_IN_FLIGHT="$depth" \
    XDG_STATE_HOME="$work/state" \
    /usr/bin/time -v "$cli" -q "$work/fw.iic" >"$work/out" 2>"$work/time" ||
    { echo "romwrite-cli failed at $trip ms, depth ${depth:-default}:" >&2; cat "$work/time" >&2; exit 1; }
  kill "$relay_pid"
  wait "$relay_pid" 2>/dev/null || true
  echo "$(seconds "$work/time") $(peak "$work/time")"
}

printf '%-10s  %-24s  %-24s\n' "round trip" "1 in flight" "default (32) in flight"
declare -A base
for trip in "${trips[@]}"; do
  line=$(printf '%-10s' "$trip ms")
  for depth in 1 ""; do
    read -r took kb < <(run "$trip" "$depth")
    [ -n "${base[d$depth]:-}" ] || base[d$depth]=$took
    line+=$(awk -v t="$took" -v b="${base[d$depth]}" -v kb="$kb" \
      'BEGIN { printf "  %-24s", sprintf("%.2f s (%.2f), %d kB", t, t / b, kb) }')
  done
  echo "$line"
done
echo "(in brackets: the ratio to the first round trip's run of the same depth; kB: romwrite-cli's peak memory)"
