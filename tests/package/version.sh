#!/usr/bin/env bash
# The one version number, project(VERSION), as the programs print it:
# "romwrite-cli VERSION" for --version and -V, "virtual-scope VERSION" and
# "scope-gadget VERSION" for --version, exit 0, and no device touched on the way.
#   version.sh VERSION ROMWRITE_CLI VIRTUAL_SCOPE SCOPE_GADGET MAKE_SAMPLE_IMAGE
set -euo pipefail
version=${1:?version} cli=${2:?romwrite-cli} scope=${3:?virtual-scope} gadget=${4:?scope-gadget}
sample=${5:?make-sample-image}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A simulated oscilloscope would create its EEPROM file when the driver
# came up; --version must not get that far. The USB/IP road stays off.
export ROMWRITE_SIMULATE=$work/eeprom.bin ROMWRITE_USBIP=
for option in --version -V; do
  out=$("$cli" "$option" 2>"$work/err") || fail "romwrite-cli $option: exit $?"
  [ "$out" = "romwrite-cli $version" ] || fail "romwrite-cli $option printed '$out'"
  [ ! -s "$work/err" ] || fail "romwrite-cli $option: $(cat "$work/err")"
done
[ ! -e "$work/eeprom.bin" ] || fail "romwrite-cli --version opened the simulated oscilloscope"

code=0
"$cli" --version --no-such-option >/dev/null 2>&1 || code=$?
[ "$code" -eq 64 ] || fail "romwrite-cli --version --no-such-option: exit $code, not 64"

out=$("$scope" --version) || fail "virtual-scope --version: exit $?"
[ "$out" = "virtual-scope $version" ] || fail "virtual-scope --version printed '$out'"
out=$("$gadget" --version) || fail "scope-gadget --version: exit $?"
[ "$out" = "scope-gadget $version" ] || fail "scope-gadget --version printed '$out'"
out=$("$sample" --version) || fail "make-sample-image --version: exit $?"
[ "$out" = "make-sample-image $version" ] || fail "make-sample-image --version printed '$out'"
echo "romwrite-cli, virtual-scope, scope-gadget and make-sample-image print version $version"
