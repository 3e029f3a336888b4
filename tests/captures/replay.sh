#!/usr/bin/env bash
# One capture of the library replayed to the unchanged romwrite-cli, on one
# road, with its outcome checked:
#   replay.sh ROAD CAPTURE IMAGE EXIT ADDRESS -- ARGS...
# ROAD      virtual-scope (served by virtual-scope --replay, over USB/IP) or
#           umockdev (umockdev-run -d DESCRIPTION -p SYSFS=CAPTURE, to libusb)
# CAPTURE   the recording; .xz and .gz ones are unpacked first
# IMAGE     sample (make-sample-image's, which the library's captures
#           wrote) or recorded (the one the recording's writes carry)
# EXIT      romwrite-cli's expected exit code
# ADDRESS   the address the report names (its first difference, or the
#           write that failed), or - for none
# ARGS      romwrite-cli's arguments; IMAGE stands for the image file
# ROMWRITE_CLI, VIRTUAL_SCOPE, MAKE_SAMPLE_IMAGE, CAPTURE_TOOL, JQ and
# UMOCKDEV_RUN name the programs.
set -euo pipefail
road=$1 capture=$2 image=$3 expected=$4 address=$5
shift 5
[ "$1" = -- ] && shift
case_name="$(basename "$capture") on $road"
. "$(cd "$(dirname "$0")/../e2e" && pwd)/common.sh"
export XDG_STATE_HOME=$work/state

case $capture in
*.xz) xz -dc "$capture" >"$work/capture.pcap" ;;
*.gz) gzip -dc "$capture" >"$work/capture.pcap" ;;
*) cp "$capture" "$work/capture.pcap" ;;
esac
capture=$work/capture.pcap

case $image in
sample) "$MAKE_SAMPLE_IMAGE" "$work/image.iic" >/dev/null ;;
recorded) "$CAPTURE_TOOL" image "$capture" "$work/image.iic" ;;
*) fail "IMAGE is sample or recorded, not $image" ;;
esac
args=()
for a in "$@"; do
  if [ "$a" = IMAGE ]; then args+=("$work/image.iic"); else args+=("$a"); fi
done

# Runs the updater with --json; its exit code in $code, its document in out.
cli() {
  set +e
  "$@" "$ROMWRITE_CLI" --json "${args[@]}" >"$work/out" 2>"$work/err" </dev/null
  code=$?
  set -e
  sed 's/^/   romwrite-cli| /' "$work/err"
}

case $road in
virtual-scope)
  start_scope --replay "$capture"
  # One request at a time, as the library's captures were made: the
  # requests a failure cuts short are then the recording's too.
  cli env ROMWRITE_USBIP="127.0.0.1:$port" ROMWRITE_USBIP_IN_FLIGHT=1
  kill "${role_pid[scope]}"
  set +e; wait "${role_pid[scope]}"; replayed=$?; set -e
  sed 's/^/   virtual-scope| /' "$work/scope.out" "$work/scope.err"
  [ "$replayed" -eq 0 ] || fail "the replay did not follow the recording to its end (exit $replayed)"
  ;;
umockdev)
  sysfs=$("$CAPTURE_TOOL" umockdev "$capture" "$work/device.umockdev")
  # The preload goes before a sanitizer's runtime.
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
  export ASAN_OPTIONS
  unset ROMWRITE_LIBUSB
  cli "$UMOCKDEV_RUN" -d "$work/device.umockdev" -p "$sysfs=$capture" --
  ;;
*) fail "ROAD is virtual-scope or umockdev, not $road" ;;
esac

[ "$code" -eq "$expected" ] || fail "romwrite-cli exited with $code, not $expected: $(cat "$work/out")"
if [ "$address" != - ]; then
  named=$("$JQ" -r '.failed_address // .first_difference.address // empty' "$work/out")
  [ "$named" = "$((address))" ] || fail "the report names address ${named:-none}, not $address: $(cat "$work/out")"
fi
echo "$case_name: exit $code${named:+, address $named}"
