#!/usr/bin/env bash
# The romwrite-cli program against virtual-scope over the USB/IP bus.
#   cli_e2e.sh update|list|unplug|refused|interrupt|refusals|dry-run|json|bar|ordered|all|all-interrupt
# ROMWRITE_CLI, VIRTUAL_SCOPE and MAKE_SAMPLE_IMAGE name the programs; JQ
# and TMUX_PROGRAM the tools some cases need.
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
  [ "$code" -eq 0 ] && [ ! -s "$work/out" ] && grep -q 'No oscilloscope found.' "$work/err" ||
    fail "none: $(cat "$work/out" "$work/err")"
  start_scope_usbip --count 2
  cli --list
  [ "$code" -eq 0 ] || fail "exit $code"
  [ "$(grep -c "^0da8:0001  usbip:127.0.0.1:$port/1-[12]  127.0.0.1:$port busid 1-[12]\$" "$work/out")" -eq 2 ] ||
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
  grep -q "To finish the update, run: romwrite-cli --device usbip:127.0.0.1:$port/1-1 --only-changed $work/fw.iic" "$work/err" ||
    fail "no advice: $(cat "$work/err")"
  done_bytes=$(sed -n 's/Interrupted after \([0-9]*\) of.*/\1/p' "$work/err")
  [ "$done_bytes" -gt 0 ] && [ "$done_bytes" -lt 7168 ] || fail "bytes: $done_bytes"
  cmp -n "$done_bytes" <(filled "$work/fw.iic") "$eeprom" || fail "written part"
  [ "$(tail -c +$((done_bytes + 1)) "$eeprom" | tr -d '\377' | wc -c)" -eq 0 ] || fail "past the stop"
  ;;
refusals)
  # Each refusal: the exit code and the words, and no device touched.
  start_scope_usbip --count 3 --trace "$work/trace"
  "$MAKE_SAMPLE_IMAGE" --vendor 0x1234 --product 0x5678 "$work/foreign.iic" >/dev/null
  "$MAKE_SAMPLE_IMAGE" --product 0x11 "$work/other.iic" >/dev/null
  mkfifo "$work/pipe.iic"
  ln -s "$work/gone.iic" "$work/link.iic"
  cp "$work/fw.iic" "$work/esc$(printf '\033')[31m.iic"
  refuse() {  # expected-code expected-text args...
    local want=$1 text=$2
    shift 2
    cli "$@"
    [ "$code" -eq "$want" ] || fail "$*: exit $code, not $want: $(cat "$work/err")"
    grep -qF -- "$text" "$work/err" || fail "$*: no \"$text\" in: $(cat "$work/err")"
  }
  refuse 2 "3 oscilloscopes found; choose one with --device LOCATION (or --all):" "$work/fw.iic"
  grep -q "^  0da8:0001  usbip:127.0.0.1:$port/1-3  " "$work/err" || fail "not listed: $(cat "$work/err")"
  refuse 2 "no oscilloscope at usbip:127.0.0.1:$port/1-9; found:" -d "usbip:127.0.0.1:$port/1-9" "$work/fw.iic"
  refuse 1 "the image's header names USB 1234:5678" -d "usbip:127.0.0.1:$port/1-1" "$work/foreign.iic"
  refuse 1 "is a directory, not an image file" -d "usbip:127.0.0.1:$port/1-1" "$work"
  refuse 1 "is a named pipe, not an image file" -d "usbip:127.0.0.1:$port/1-1" "$work/pipe.iic"
  refuse 1 "is a character device, not an image file" -d "usbip:127.0.0.1:$port/1-1" /dev/zero
  refuse 1 "No such a file (a symbolic link to nothing)" -d "usbip:127.0.0.1:$port/1-1" "$work/link.iic"
  refuse 64 "Try 'romwrite-cli --help'" --info --backup x "$work/fw.iic"
  [ "$(wc -l <"$work/err")" -eq 2 ] || fail "a usage error is two lines: $(cat "$work/err")"
  [ ! -s "$work/trace" ] || fail "a device was touched: $(head -3 "$work/trace")"
  # a name with an escape sequence is shown escaped
  cli --info "$work/esc$(printf '\033')[31m.iic"
  grep -qF 'esc\x1b[31m.iic: 6000 bytes' "$work/out" || fail "name not escaped: $(cat -v "$work/out")"
  # the other product's header is written, with a note
  cli -d "usbip:127.0.0.1:$port/1-1" "$work/other.iic"
  [ "$code" -eq 0 ] || fail "other product: exit $code: $(cat "$work/err")"
  grep -q "Note: after its next power-up the oscilloscope answers as 0da8:0011" "$work/out" ||
    fail "no note: $(cat "$work/out")"
  ;;
dry-run)
  start_scope_usbip --eeprom "$eeprom" --trace "$work/trace"
  cli -n "$work/fw.iic"
  [ "$code" -eq 0 ] || fail "exit $code: $(cat "$work/err")"
  grep -q "^Dry run: [0-9]* of the addresses 1 to 7167 differ from the image; the first is 0x0001 (1)" "$work/out" ||
    fail "no report: $(cat "$work/out")"
  # reads and the open's own requests only: no EEPROM write went out
  [ -s "$work/trace" ] || fail "no trace"
  if grep -q '^OUT 00 40d1' "$work/trace"; then fail "the dry run wrote"; fi
  [ "$(tr -d '\377' <"$eeprom" | wc -c)" -eq 0 ] || fail "the EEPROM changed"
  ;;
json)
  start_scope_usbip --eeprom "$eeprom"
  cli --list --json
  [ "$("$JQ" -r '.oscilloscopes[0].location' "$work/out")" = "usbip:127.0.0.1:$port/1-1" ] ||
    fail "list: $(cat "$work/out")"
  cli --json "$work/fw.iic"
  [ "$code" -eq 0 ] || fail "exit $code"
  [ "$("$JQ" -r '[.bytes_written, .verified, .exit_code] | @csv' "$work/out")" = '7168,true,0' ] ||
    fail "result: $(cat "$work/out")"
  grep -q 'Verified addresses' "$work/err" || fail "messages belong on stderr"
  cli --info --json "$work/fw.iic"
  [ "$("$JQ" -r '.update' "$work/out")" = accepted ] || fail "info: $(cat "$work/out")"
  cli -n --json "$work/fw.iic"
  [ "$("$JQ" -r '.differing' "$work/out")" = 0 ] || fail "dry run: $(cat "$work/out")"
  ;;
bar)
  # The bar in a real terminal of 80 and of 40 columns: one line, redrawn,
  # never wrapped, and the warning line still on the screen.
  start_scope_usbip --eeprom "$eeprom" --latency-us 300
  # A tmux server of the test's own: a shared one would hand the session the
  # environment of whichever test started it.
  tmux() { "$TMUX_PROGRAM" -S "$work/tmux" "$@"; }
  for width in 80 40; do
    session=bar-$width
    tmux new-session -d -s "$session" -x "$width" -y 20 \
      "ROMWRITE_USBIP=$ROMWRITE_USBIP ROMWRITE_LIBUSB=off '$ROMWRITE_CLI' --no-verify '$work/fw.iic'; echo \"exit \$?\"; sleep 30"
    ended() { tmux capture-pane -p -t "$session" | grep -q '^exit '; }
    wait_for 60 ended || fail "$width columns: no end: $(tmux capture-pane -p -t "$session")"
    tmux capture-pane -p -t "$session" >"$work/screen"
    # the same with the lines the terminal wrapped joined again
    tmux capture-pane -p -J -t "$session" >"$work/joined"
    tmux kill-session -t "$session"
    grep -q '^exit 0$' "$work/screen" || fail "$width columns: $(cat "$work/screen")"
    grep -q 'Do not unplug the oscilloscope' "$work/joined" || fail "$width: warning scrolled away"
    [ "$(grep -c '^\[#' "$work/screen")" -eq 1 ] || fail "$width columns: bar lines: $(cat "$work/screen")"
    grep '^\[#' "$work/screen" | grep -q ' 100%' || fail "$width columns: $(cat "$work/screen")"
    # (messages may wrap like any text; the bar must not)
    awk -v w="$width" '/^\[/ && length($0) >= w { bad = 1 } END { exit bad }' "$work/screen" ||
      fail "$width columns: the bar fills the width: $(cat "$work/screen")"
  done
  tmux kill-server 2>/dev/null || true
  ;;
ordered)
  # In a combined log the lines come in the order they happened: the
  # progress that led to a failure before the failure.
  start_scope_usbip --eeprom "$eeprom" --unplug-after 3014
  set +e
  "$ROMWRITE_CLI" "$work/fw.iic" >"$work/log" 2>&1 </dev/null
  code=$?
  set -e
  [ "$code" -eq 3 ] || fail "exit $code"
  progress=$(grep -n '^written 2868 of 7168' "$work/log" | cut -d: -f1)
  failure=$(grep -n '^USB Update Fw Failed' "$work/log" | cut -d: -f1)
  [ -n "$progress" ] && [ -n "$failure" ] && [ "$progress" -lt "$failure" ] ||
    fail "out of order: $(cat "$work/log")"
  [ "$(head -1 "$work/log")" = "Updating 0da8:0001 at usbip:127.0.0.1:$port/1-1 (127.0.0.1:$port busid 1-1)" ] ||
    fail "first line: $(head -1 "$work/log")"
  ;;
all)
  # Four oscilloscopes on two servers, the last one unplugged half-way.
  start_scope --count 3
  first=$port
  start_scope_as failing --unplug-after 3000
  export ROMWRITE_USBIP="127.0.0.1:$first,127.0.0.1:$port"
  cli --all --backup "$work/old-{}.bin" "$work/fw.iic"
  [ "$code" -eq 3 ] || fail "exit $code: $(cat "$work/out" "$work/err")"
  for n in 1 2 3; do
    grep -q "^usbip:127.0.0.1:$first/1-$n  *verified  *7168  yes$" "$work/out" ||
      fail "device $n: $(cat "$work/out")"
    [ -s "$work/old-usbip_127.0.0.1_${first}_1-$n.bin" ] || fail "no backup $n: $(ls "$work")"
  done
  grep -q "^usbip:127.0.0.1:$port/1-1  *write failed  *[0-9]*  -$" "$work/out" ||
    fail "the failing one: $(cat "$work/out")"
  grep -q "usbip:127.0.0.1:$port/1-1  USB Update Fw Failed: the write to address" "$work/err" ||
    fail "no message for the failing one: $(cat "$work/err")"
  ;;
all-interrupt)
  # Ctrl-C on the parent stops every child after its byte in flight.
  start_scope_usbip --count 2 --latency-us 1000 --trace "$work/trace"
  start_role parent "$ROMWRITE_CLI" --all "$work/fw.iic" >"$work/out" 2>"$work/err" </dev/null
  writing() { [ "$(grep -c '^OUT 00 40d1' "$work/trace" 2>/dev/null)" -gt 400 ]; }
  wait_for 60 writing || fail "no writes"
  kill -INT "${role_pid[parent]}"
  set +e; wait "${role_pid[parent]}"; code=$?; set -e
  [ "$code" -eq 130 ] || fail "exit $code: $(cat "$work/out" "$work/err")"
  [ "$(grep -c ' interrupted ' "$work/out")" -eq 2 ] || fail "summary: $(cat "$work/out")"
  [ "$(grep -c 'Interrupted after' "$work/err")" -eq 2 ] || fail "messages: $(cat "$work/err")"
  ;;
*)
  fail "unknown case"
  ;;
esac
echo "ok ($case_name)"
