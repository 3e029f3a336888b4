#!/usr/bin/env bash
# romwrite-cli --record on one road, the recording read by tshark and
# replayed again:
#   record_test.sh simulated|usbip|libusb UPDATE_CAPTURE
# simulated: the in-process oscilloscope (ROMWRITE_SIMULATE); usbip:
# virtual-scope, with requests in flight; libusb: the library's update
# capture replayed by umockdev to libusb, recorded again on its way.
# tshark must find the 7168 EEPROM writes (0xD1) in address order, each
# with its address in wValue and the image's byte, then the verify's reads
# (0xC7) of addresses 1 to 7167 in 64-byte blocks with the EEPROM's
# contents; and the recording must replay through virtual-scope to an
# identical update. ROMWRITE_CLI, VIRTUAL_SCOPE, MAKE_SAMPLE_IMAGE,
# CAPTURE_TOOL, UMOCKDEV_RUN and TSHARK name the programs.
set -euo pipefail
road=$1 library=$2
case_name="recording on $road"
. "$(cd "$(dirname "$0")/../e2e" && pwd)/common.sh"
export XDG_STATE_HOME=$work/state
"$MAKE_SAMPLE_IMAGE" "$work/image.iic" >/dev/null
rec=$work/recording.pcap

case $road in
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
