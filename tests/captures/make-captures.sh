#!/usr/bin/env bash
# Makes the library's synthetic captures again (README.md here says what
# each is): romwrite-cli --record against virtual-scope with the fault each
# shows, one request at a time, with make-sample-image's image.
#   make-captures.sh BUILD_DIR [OUT_DIR]   (OUT_DIR: this folder)
# The kernel's capture (kernel-usbmon.pcap.xz) comes from the guest: see
# README.md.
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
out=$(cd "${2:-$(dirname "$0")}" && pwd)
VIRTUAL_SCOPE=$build/tools/virtual-scope/virtual-scope
ROMWRITE_CLI=$build/tools/romwrite-cli/romwrite-cli
case_name=make-captures
. "$(cd "$(dirname "$0")/../e2e" && pwd)/common.sh"
export XDG_STATE_HOME=$work/state ROMWRITE_USBIP_IN_FLIGHT=1
"$build/tools/virtual-scope/make-sample-image" "$work/image.iic" >/dev/null

# record NAME EXPECTED_EXIT 'VIRTUAL_SCOPE_ARGS' ROMWRITE_CLI_ARGS...
record() {
  local name=$1 expected=$2 scope_args=$3 code=0
  shift 3
  rm -f "$out/$name.pcap" "$out/$name.pcap.xz"
  # shellcheck disable=SC2086 # the server's options, as words
  start_scope $scope_args
  ROMWRITE_USBIP=127.0.0.1:$port "$ROMWRITE_CLI" --quiet --record "$out/$name.pcap" "$@" || code=$?
  stop_role scope
  [ "$code" -eq "$expected" ] || fail "$name: romwrite-cli exited with $code, not $expected"
  echo "$name: $(stat -c %s "$out/$name.pcap") bytes"
}

record update 0 "" "$work/image.iic"
xz -9e "$out/update.pcap"
record write-refused 3 "--refuse-write 0x100" "$work/image.iic"
record unplugged 3 "--unplug-after 320" "$work/image.iic"
# The EEPROM holds the image, but for one byte.
ROMWRITE_SIMULATE=$work/eeprom.bin "$ROMWRITE_CLI" --quiet --no-verify "$work/image.iic"
printf '\x00' | dd of="$work/eeprom.bin" bs=1 seek=$((0x0C35)) conv=notrunc status=none
record verify-differs 4 "--eeprom $work/eeprom.bin" --verify-only "$work/image.iic"
ROMWRITE_SIMULATE=$work/eeprom-0011.bin "$ROMWRITE_CLI" --quiet --no-verify "$work/image.iic"
record product-0011 0 "--product 0x11 --eeprom $work/eeprom-0011.bin" --verify-only "$work/image.iic"
