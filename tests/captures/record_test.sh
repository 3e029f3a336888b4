#!/usr/bin/env bash
# romwrite-cli --record on one road, the recording read by tshark and
# replayed again:
#   record_test.sh simulated|usbip|libusb|killed|differs UPDATE_CAPTURE
# simulated: the in-process oscilloscope (ROMWRITE_SIMULATE); usbip:
# virtual-scope, with requests in flight; libusb: the library's update
# capture replayed by umockdev to libusb, recorded again on its way.
# tshark must find the 7168 EEPROM writes (0xD1) in address order, each
# with its address in wValue and the image's byte, then the verify's reads
# (0xC7) of addresses 1 to 7167 in 64-byte blocks with the EEPROM's
# contents; and the recording must replay through virtual-scope to an
# identical update. killed: a recording whose program is killed mid-update
# holds whole transfers only, each with its completion. differs: the
# library's update replayed with one byte of the image changed: the replay
# names that write once, with both versions, and stalls it.
# ROMWRITE_CLI, VIRTUAL_SCOPE, MAKE_SAMPLE_IMAGE,
# CAPTURE_TOOL, UMOCKDEV_RUN and TSHARK name the programs.
set -euo pipefail
road=$1 library=$2
case_name="recording on $road"
. "$(cd "$(dirname "$0")/../e2e" && pwd)/common.sh"
export XDG_STATE_HOME=$work/state
"$MAKE_SAMPLE_IMAGE" "$work/image.iic" >/dev/null
rec=$work/recording.pcap

case $road in
killed)
  start_scope --eeprom "$work/eeprom.bin" --latency-us 2000
  start_role updater env ROMWRITE_USBIP="127.0.0.1:$port" ROMWRITE_USBIP_IN_FLIGHT=1 \
    "$ROMWRITE_CLI" --quiet --record "$rec" "$work/image.iic"
  big() { [ "$(stat -c %s "$rec" 2>/dev/null || echo 0)" -gt 20000 ]; }
  wait_for 30 big || fail "the recording does not grow"
  kill -KILL "${role_pid[updater]}"
  wait "${role_pid[updater]}" 2>/dev/null || true
  LC_ALL=C "$TSHARK" -r "$rec" -T fields -e usb.urb_type >"$work/types" 2>"$work/tshark.err" ||
    fail "tshark cannot read the recording of a killed run: $(cat "$work/tshark.err")"
  ! grep -qi 'cut short\|truncated' "$work/tshark.err" || fail "a record is cut: $(cat "$work/tshark.err")"
  submits=$(grep -c 'S' "$work/types") completions=$(grep -c 'C' "$work/types")
  [ "$submits" -eq "$completions" ] && [ "$submits" -gt 100 ] ||
    fail "$submits submits and $completions completions in the recording of a killed run"
  echo "killed: $submits whole transfers on disk"
  exit 0
  ;;
differs)
  xz -dc "$library" >"$work/library.pcap"
  # The image's byte at 0x0123 is not the one recorded.
  byte=$(od -An -tx1 -j $((0x123)) -N1 "$work/image.iic" | tr -d ' ')
  printf "\\x$(printf %02x $((0x$byte ^ 0xff)))" | dd of="$work/image.iic" bs=1 seek=$((0x123)) conv=notrunc status=none
  start_scope_as replay --replay "$work/library.pcap"
  set +e
  ROMWRITE_USBIP=127.0.0.1:$port ROMWRITE_USBIP_IN_FLIGHT=1 "$ROMWRITE_CLI" --json "$work/image.iic" >"$work/out" 2>/dev/null
  code=$?
  kill "${role_pid[replay]}"
  wait "${role_pid[replay]}"
  replayed=$?
  set -e
  [ "$code" -eq 3 ] && [ "$("$JQ" .failed_address "$work/out")" -eq $((0x123)) ] ||
    fail "romwrite-cli exited with $code: $(cat "$work/out")"
  [ "$replayed" -eq 2 ] || fail "virtual-scope exited with $replayed, not 2"
  grep -c . "$work/replay.err" | grep -qx 1 || fail "not one line on stderr: $(cat "$work/replay.err")"
  grep -q "differs from the recording: recorded 40 d1 23 01 00 00 01 00 out $byte, asked 40 d1 23 01 00 00 01 00 out $(printf %02x $((0x$byte ^ 0xff))); answered as stalled" "$work/replay.err" ||
    fail "the changed write is not named with both versions: $(cat "$work/replay.err")"
  cat "$work/replay.err"
  exit 0
  ;;
simulated)
  ROMWRITE_SIMULATE=$work/eeprom.bin "$ROMWRITE_CLI" --quiet --record "$rec" "$work/image.iic"
  ;;
usbip)
  start_scope --eeprom "$work/eeprom.bin"
  ROMWRITE_USBIP=127.0.0.1:$port "$ROMWRITE_CLI" --quiet --record "$rec" "$work/image.iic"
  stop_role scope
  ;;
libusb)
  xz -dc "$library" >"$work/library.pcap"
  sysfs=$("$CAPTURE_TOOL" umockdev "$work/library.pcap" "$work/device.umockdev")
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" ROMWRITE_LIBUSB=on \
    "$UMOCKDEV_RUN" -d "$work/device.umockdev" -p "$sysfs=$work/library.pcap" -- \
    "$ROMWRITE_CLI" --quiet --record "$rec" "$work/image.iic"
  ;;
*) fail "no road $road" ;;
esac

# What an update must send: the image, filled with 0xFF, at addresses 0 to 7167.
{ cat "$work/image.iic"; head -c 8192 /dev/zero | tr '\000' '\377'; } | head -c 7168 |
  od -An -v -tx1 -w1 | awk '{ printf "0x%04x %s\n", NR - 1, $1 }' >"$work/expected-writes"

# Every submit of a vendor request, in the recording's order: frame, request,
# wValue, OUT data.
LC_ALL=C "$TSHARK" -r "$rec" -Y 'usb.urb_type == 0x53 && usb.bmRequestType.type == 2' -T fields \
  -e frame.number -e usb.setup.bRequest -e usb.setup.wValue -e usb.data_fragment >"$work/requests" 2>"$work/tshark.err" ||
  fail "tshark cannot read the recording: $(cat "$work/tshark.err")"
awk '$2 == 209 { printf "0x%04x %s\n", $3, $4 }' "$work/requests" >"$work/writes"
cmp -s "$work/expected-writes" "$work/writes" ||
  fail "the writes tshark finds are not the image's bytes in address order: $(diff "$work/expected-writes" "$work/writes" | head -5)"
last_write=$(awk '$2 == 209 { f = $1 } END { print f }' "$work/requests")
awk -v after="$last_write" '$2 == 199 && $1 > after { print $3 }' "$work/requests" >"$work/reads"
seq 1 64 7167 | awk '{ printf "0x%04x\n", $1 }' >"$work/expected-reads"
cmp -s "$work/expected-reads" "$work/reads" ||
  fail "the verify's reads after the last write are not addresses 1 to 7167 in 64-byte blocks: $(diff "$work/expected-reads" "$work/reads" | head -5)"

# The reads' answers, joined in order: the EEPROM from address 1 on.
LC_ALL=C "$TSHARK" -r "$rec" -Y 'usb.urb_type == 0x43 && usb.transfer_type == 2 && usb.endpoint_address.direction == 1 && usb.data_len == 64' \
  -T fields -e usb.control.Response 2>/dev/null | tail -n 112 | tr -d ':\n' >"$work/read-data"
expected=$(cut -d' ' -f2 "$work/expected-writes" | tail -n +2 | tr -d '\n')
[ "$(head -c $((7167 * 2)) "$work/read-data")" = "$expected" ] ||
  fail "the verify's answers in the recording are not the EEPROM's contents"
echo "tshark: $(wc -l <"$work/writes") writes in address order, then $(wc -l <"$work/reads") reads"

# And it replays: the same update against its recording, to the end.
start_scope_as replay --replay "$rec"
ROMWRITE_USBIP=127.0.0.1:$port ROMWRITE_LIBUSB=off "$ROMWRITE_CLI" --quiet "$work/image.iic" ||
  fail "the update against the replayed recording failed: $(cat "$work/replay.err")"
kill "${role_pid[replay]}"
set +e; wait "${role_pid[replay]}"; replayed=$?; set -e
[ "$replayed" -eq 0 ] || fail "the replay did not follow the recording: $(cat "$work/replay.out" "$work/replay.err")"
echo "replayed: $(tail -n 1 "$work/replay.out")"
