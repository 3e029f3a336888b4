#!/usr/bin/env bash
# The romwrite-cli program against virtual-scope over the USB/IP bus.
#   cli_e2e.sh update|list|unplug|refused|interrupt
# ROMWRITE_CLI, VIRTUAL_SCOPE and MAKE_SAMPLE_IMAGE name the programs.
set -euo pipefail

case_name=${1:?case}
. "$(cd "$(dirname "$0")/../../e2e" && pwd)/common.sh"

# virtual-scope on a free port, and the USB/IP bus pointed at it.
start_scope_usbip() {
  start_scope "$@"
  export ROMWRITE_USBIP=127.0.0.1:$port
}

# Runs the updater; its exit code in $code, its output in out and err files.
cli() {
  set +e
  "$ROMWRITE_CLI" "$@" >"$work/out" 2>"$work/err" </dev/null
  code=$?
  set -e
}

# The image filled with 0xFF to 7168 bytes.
filled() {
  local padded=$work/padded
  cp "$1" "$padded"
  head -c 7168 /dev/zero | tr '\0' '\377' >>"$padded"
  head -c 7168 "$padded"
}

"$MAKE_SAMPLE_IMAGE" "$work/fw.iic" >/dev/null
eeprom=$work/eeprom.bin

case $case_name in
update)
  start_scope_usbip --eeprom "$eeprom"
  cli "$work/fw.iic"
  [ "$code" -eq 0 ] || fail "exit $code: $(cat "$work/err")"
  grep -q 'Verified addresses 1 to 7167' "$work/out" || fail "no verdict: $(cat "$work/out")"
  cmp <(filled "$work/fw.iic") <(head -c 7168 "$eeprom") || fail "EEPROM file differs"
  ;;
list)
  export ROMWRITE_USBIP=
  cli --list
  [ "$code" -eq 0 ] && grep -q 'No oscilloscope found.' "$work/out" || fail "none: $(cat "$work/out")"
  start_scope_usbip --count 2
  cli --list
  [ "$code" -eq 0 ] || fail "exit $code"
  [ "$(grep -c "^0da8:0001  127.0.0.1:$port busid 1-[12]" "$work/out")" -eq 2 ] ||
    fail "two expected: $(cat "$work/out")"
  ;;
unplug)
  start_scope_usbip --eeprom "$eeprom" --unplug-after 2014
  cli "$work/fw.iic"
  [ "$code" -eq 3 ] || fail "exit $code"
  # The bus's own requests at registration count too: the failure comes a
  # little before the 2000th byte.
  at=$(sed -n 's/.*the write to address 0x[0-9A-F]* (\([0-9]*\)) failed.*/\1/p' "$work/err")
  [ -n "$at" ] && [ "$at" -gt 1900 ] && [ "$at" -le 2000 ] || fail "address: $(cat "$work/err")"
  grep -q 'Do not power off or unplug' "$work/err" || fail "no advice"
  cmp -n "$at" <(filled "$work/fw.iic") "$eeprom" || fail "bytes before the failure"
  [ "$(tail -c +$((at + 1)) "$eeprom" | tr -d '\377' | wc -c)" -eq 0 ] || fail "written past the failure"
  ;;
refused)
  start_scope_usbip
  head -c 3999 "$work/fw.iic" >"$work/short.iic"
  cli "$work/short.iic"
  [ "$code" -eq 1 ] && grep -q 'File Size Strange?' "$work/err" || fail "short: $code"
  cli "$work/missing.iic"
  [ "$code" -eq 1 ] && grep -q 'No such a file' "$work/err" || fail "missing: $code"
  cli --bogus
  [ "$code" -eq 64 ] || fail "usage: $code"
  export ROMWRITE_USBIP=
  cli "$work/fw.iic"
  [ "$code" -eq 2 ] || fail "no device: $code"
  ;;
interrupt)
  start_scope_usbip --eeprom "$eeprom" --latency-us 1000
  start_role updater "$ROMWRITE_CLI" "$work/fw.iic" >"$work/out" 2>"$work/err" </dev/null
  # stopped once a good part is written
  filled "$work/fw.iic" >"$work/expected"
  wait_for 60 written_up_to "$eeprom" "$work/expected" 500 || fail "no progress"
  kill -INT "${role_pid[updater]}"
  set +e; wait "${role_pid[updater]}"; code=$?; set -e
  [ "$code" -eq 130 ] || fail "exit $code: $(cat "$work/err")"
  grep -q 'Interrupted after' "$work/err" || fail "$(cat "$work/err")"
  grep -q 'Run the update again' "$work/err" || fail "no advice"
  done_bytes=$(sed -n 's/Interrupted after \([0-9]*\) of.*/\1/p' "$work/err")
  [ "$done_bytes" -gt 0 ] && [ "$done_bytes" -lt 7168 ] || fail "bytes: $done_bytes"
  cmp -n "$done_bytes" <(filled "$work/fw.iic") "$eeprom" || fail "written part"
  [ "$(tail -c +$((done_bytes + 1)) "$eeprom" | tr -d '\377' | wc -c)" -eq 0 ] || fail "past the stop"
  ;;
*)
  fail "unknown case"
  ;;
esac
echo "ok ($case_name)"
