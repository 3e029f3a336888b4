#!/usr/bin/env bash
# The romwrite-cli program against virtual-scope over the USB/IP bus.
#   cli_e2e.sh update|list|unplug|refused|interrupt|refusals|dry-run|json|bar|resize|ordered|
#              read-verify|all|all-interrupt|all-four|jobs|wait|repeat|all-repeat|confirm|
#              confirm-foreign|usbip-option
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

# A free port: one that virtual-scope picked and gave up again.
free_port() {
  start_scope_as probe
  stop_role probe
}

# Runs the updater in the background as the role "updater".
cli_in_background() {
  start_role updater "$ROMWRITE_CLI" "$@" >"$work/out" 2>"$work/err" </dev/null
}
# Its exit code in $code.
updater_ends() {
  set +e; wait "${role_pid[updater]}"; code=$?; set -e
}
said() { grep -q "$1" "$work/out"; }

# The image filled with 0xFF to 7168 bytes.
filled() {
  local padded=$work/padded
  cp "$1" "$padded"
  head -c 7168 /dev/zero | tr '\0' '\377' >>"$padded"
  head -c 7168 "$padded"
}

# A tmux server of the test's own: a shared one would hand the session the
# environment of whichever test started it.
tmux() { "$TMUX_PROGRAM" -S "$work/tmux" "$@"; }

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
  grep -qx "  romwrite-cli --device usbip:127.0.0.1:$port/1-1 --only-changed $work/fw.iic" "$work/err" ||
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
    # (messages are wrapped to fit 80 columns)
    tr '\n' ' ' <"$work/err" | grep -qF -- "$text" || fail "$*: no \"$text\" in: $(cat "$work/err")"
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
  grep -q "^Dry run: [0-9]* of the addresses 1 to 7167 differ from the image\.$" "$work/out" &&
    grep -q "^The first is 0x0001 (1): it holds 0xFF where the image has 0x" "$work/out" ||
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
  # (wrapped, with what became of the writes in flight then)
  tr '\n' ' ' <"$work/err" |
    grep -Eq "usbip:127.0.0.1:$port/1-1: +the write to address 0x[0-9A-F]* \([0-9]*\) failed" ||
    fail "no message for the failing one: $(cat "$work/err")"
  # one command finishes them all
  [ "$(grep -c 'romwrite-cli --all' "$work/err")" -eq 1 ] &&
    grep -qx "  romwrite-cli --all --only-changed $work/fw.iic" "$work/err" || fail "resume: $(cat "$work/err")"
  ;;
usbip-option)
  # --usbip names the servers for one run, in place of ROMWRITE_USBIP's
  # (which is then not read): --all's children and the command that
  # finishes a failed run are given them too.
  start_scope --count 2
  first=$port
  start_scope_as failing --unplug-after 3000
  export ROMWRITE_USBIP=not:a:server
  cli --usbip "127.0.0.1:$first" --list --usbip "localhost:$port"
  [ "$code" -eq 0 ] || fail "exit $code: $(cat "$work/err")"
  [ "$(grep -c "^0da8:0001  usbip:" "$work/out")" -eq 3 ] && grep -q "^0da8:0001  usbip:localhost:$port/1-1 " "$work/out" ||
    fail "three expected: $(cat "$work/out")"
  cli --all --usbip "127.0.0.1:$first" --usbip "localhost:$port" "$work/fw.iic"
  [ "$code" -eq 3 ] || fail "exit $code: $(cat "$work/out" "$work/err")"
  [ "$(grep -c "^usbip:127.0.0.1:$first/1-[12]  *verified  *7168  yes$" "$work/out")" -eq 2 ] &&
    grep -q "^usbip:localhost:$port/1-1  *write failed " "$work/out" || fail "table: $(cat "$work/out")"
  grep -qx "  romwrite-cli --all --usbip 127.0.0.1:$first --usbip localhost:$port --only-changed $work/fw.iic" "$work/err" ||
    fail "resume: $(cat "$work/err")"
  cli --list --usbip "127.0.0.1:x"
  [ "$code" -eq 64 ] && grep -qx 'romwrite-cli: --usbip: not a host or host:port: "127.0.0.1:x"' "$work/err" ||
    fail "exit $code: $(cat "$work/err")"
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
  # one resume command for all, and it finishes them
  [ "$(grep -c '^  romwrite-cli ' "$work/err")" -eq 1 ] || fail "resume commands: $(cat "$work/err")"
  resume=$(sed -n 's/^  \(romwrite-cli .*\)$/\1/p' "$work/err")
  [ "$resume" = "romwrite-cli --all --only-changed $work/fw.iic" ] || fail "resume: $resume"
  cli ${resume#romwrite-cli }
  [ "$code" -eq 0 ] || fail "the resume: exit $code: $(cat "$work/out" "$work/err")"
  [ "$(grep -c ' verified  *[0-9]*  yes$' "$work/out")" -eq 2 ] || fail "the resume: $(cat "$work/out")"
  ;;
resize)
  # A terminal narrowed from 80 to 40 columns during the writes: the bar is
  # redrawn to the new width, and one bar is all that is left.
  start_scope_usbip --eeprom "$eeprom" --latency-us 500
  tmux new-session -d -s resize -x 80 -y 20 \
    "ROMWRITE_USBIP=$ROMWRITE_USBIP ROMWRITE_LIBUSB=off '$ROMWRITE_CLI' --no-verify '$work/fw.iic'; echo \"exit \$?\"; sleep 30"
  bar_up() { tmux capture-pane -p -t resize | grep -q '^\[#*-*\]  *[0-9]*%'; }
  wait_for 30 bar_up || fail "no bar: $(tmux capture-pane -p -t resize)"
  tmux resize-window -t resize -x 40 -y 20
  ended() { tmux capture-pane -p -t resize | grep -q '^exit '; }
  wait_for 60 ended || fail "no end: $(tmux capture-pane -p -t resize)"
  # the whole history, not only what the pane shows now
  tmux capture-pane -p -S - -t resize >"$work/screen"
  tmux kill-server 2>/dev/null || true
  grep -q '^exit 0$' "$work/screen" || fail "$(cat "$work/screen")"
  [ "$(grep -c '^\[' "$work/screen")" -eq 1 ] || fail "bar lines: $(cat "$work/screen")"
  grep '^\[' "$work/screen" | grep -q ' 100%' || fail "$(cat "$work/screen")"
  awk '/^\[/ && length($0) >= 40 { bad = 1 } END { exit bad }' "$work/screen" ||
    fail "the bar does not fit 40 columns: $(cat "$work/screen")"
  ;;
read-verify)
  # Read out and verify only, on one oscilloscope and on all of them.
  start_scope_usbip --count 2 --eeprom "$eeprom" --trace "$work/trace"
  first=usbip:127.0.0.1:$port/1-1
  cli -d "$first" "$work/fw.iic"
  [ "$code" -eq 0 ] || fail "update: exit $code: $(cat "$work/err")"
  : >"$work/trace"
  cli -d "$first" --read "$work/dump.bin"
  [ "$code" -eq 0 ] || fail "read: exit $code: $(cat "$work/err")"
  # address 0 as a backup stores it, the rest as the device holds it
  cmp <(printf '\262'; tail -c +2 "$eeprom") "$work/dump.bin" || fail "the read-out differs"
  grep -q '^Address 0 cannot be read back: the file holds 0xB2 there' "$work/out" || fail "$(cat "$work/out")"
  cli -d "$first" --read "$work/dump.bin"
  [ "$code" -eq 64 ] && grep -q 'dump.bin exists: not overwritten' "$work/err" || fail "again: $code"
  cli -d "$first" --verify-only "$work/fw.iic"
  [ "$code" -eq 0 ] && grep -q '^Verified addresses 1 to 7167: identical to the image\.$' "$work/out" ||
    fail "verify only: exit $code: $(cat "$work/out" "$work/err")"
  "$MAKE_SAMPLE_IMAGE" --size 5000 "$work/other.iic" >/dev/null
  cli -d "$first" --verify-only "$work/other.iic"
  [ "$code" -eq 4 ] && grep -q '^Verify FAILED: address 0x[0-9A-F]* ([0-9]*) holds 0x' "$work/err" ||
    fail "a difference: exit $code: $(cat "$work/err")"
  if grep -q '^OUT 00 40d1' "$work/trace"; then fail "read-out or verify wrote"; fi
  cli --all --read "$work/all-{}.bin"
  [ "$code" -eq 0 ] || fail "--all --read: exit $code: $(cat "$work/out" "$work/err")"
  for n in 1 2; do
    [ "$(stat -c %s "$work/all-usbip_127.0.0.1_${port}_1-$n.bin")" -eq 8192 ] || fail "no read-out $n: $(ls "$work")"
    grep -q "^usbip:127.0.0.1:$port/1-$n  *saved " "$work/out" || fail "table: $(cat "$work/out")"
  done
  cli --all --verify-only "$work/fw.iic"
  [ "$code" -eq 4 ] || fail "--all --verify-only: exit $code: $(cat "$work/out" "$work/err")"
  grep -q "^usbip:127.0.0.1:$port/1-1  *identical  *-  yes$" "$work/out" &&
    grep -q "^usbip:127.0.0.1:$port/1-2  *differs  *-  NO$" "$work/out" || fail "table: $(cat "$work/out")"
  ;;
all-four)
  # Four oscilloscopes at once on a terminal of 80 columns, as a user sees
  # them: every bar with its rate and time left, moving smoothly; every line
  # whole, none wrapped; after Ctrl-C one command that finishes them all.
  start_scope_usbip --count 4 --latency-us 1000
  tmux new-session -d -s four -x 80 -y 24 \
    "ROMWRITE_USBIP=$ROMWRITE_USBIP ROMWRITE_LIBUSB=off '$ROMWRITE_CLI' --all '$work/fw.iic'; echo \"exit \$?\"; sleep 60"
  writing() { tmux capture-pane -p -t four | grep -q ' B/s'; }
  wait_for 30 writing || fail "no rates: $(tmux capture-pane -p -t four)"
  for n in $(seq 10); do
    # with the lines the terminal wrapped joined again (-J keeps the spaces
    # at their ends)
    tmux capture-pane -p -J -t four | sed 's/ *$//' >"$work/screen.$n"
    sleep 0.2
  done
  tmux send-keys -t four C-c
  ended() { tmux capture-pane -p -t four | grep -q '^exit '; }
  wait_for 30 ended || fail "no end: $(tmux capture-pane -p -t four)"
  tmux capture-pane -p -S - -t four >"$work/end"
  tmux kill-server 2>/dev/null || true
  row="^usbip:127\.0\.0\.1:$port/1-[1-4]  "
  bar="\[[#-]*\] +[0-9]+%  [0-9]+/7168(  [0-9]+ B/s  [0-9]+:[0-9][0-9] left)?(  do not unplug)?"
  for n in $(seq 10); do
    awk 'length($0) >= 80 { bad = 1 } END { exit bad }' "$work/screen.$n" ||
      fail "a line fills the width or wrapped: $(cat "$work/screen.$n")"
    grep -v '^$' "$work/screen.$n" |
      grep -Ev "^Updating 4 oscilloscopes at the same time\. Do not unplug them\.\$|$row(opening|reading the EEPROM|verifying|verified|$bar)\$" &&
      fail "not a line of the board: $(cat "$work/screen.$n")"
    [ "$(grep -Ec "$row" "$work/screen.$n")" -eq 4 ] || fail "rows: $(cat "$work/screen.$n")"
  done
  # rates and times that are known, never "0 B/s 0:00 left"
  # (grep reads the files itself: with pipefail, a grep -q that stops early
  # would fail the cat that feeds it)
  grep -Eq "$row.* [1-9][0-9]* B/s  [0-9]+:[0-9][0-9] left" "$work"/screen.* || fail "no rate: $(cat "$work/screen.10")"
  if grep -q ' 0 B/s' "$work"/screen.*; then fail "a rate of 0: $(cat "$work"/screen.*)"; fi
  # smooth: percentages between the tens
  grep -Eho '\] +[0-9]+%' "$work"/screen.* >"$work/percentages"
  grep -Eqv '\] +[0-9]*0%' "$work/percentages" || fail "10 % steps only: $(cat "$work/percentages")"
  [ "$(grep -c 'romwrite-cli' "$work/end")" -eq 1 ] || fail "resume commands: $(cat "$work/end")"
  grep -qx "  romwrite-cli --all --only-changed $work/fw.iic" "$work/end" || fail "resume: $(cat "$work/end")"
  grep -q '^exit 130$' "$work/end" || fail "$(cat "$work/end")"
  cli --all --only-changed --json "$work/fw.iic"
  [ "$code" -eq 0 ] || fail "the resume: exit $code: $(cat "$work/err")"
  [ "$("$JQ" -r '[.results[] | .verified] | @csv' "$work/out")" = 'true,true,true,true' ] ||
    fail "the resume: $(cat "$work/out")"
  "$JQ" -e '[.results[] | keys[] | select(. == "peak_memory_kb")] | length == 0' "$work/out" >/dev/null ||
    fail "an internal field: $(cat "$work/out")"
  ;;
jobs)
  # --jobs 1: one after the other, the others waiting their turn.
  start_scope_usbip --count 3 --latency-us 50
  cli --all --jobs 1 "$work/fw.iic"
  [ "$code" -eq 0 ] || fail "exit $code: $(cat "$work/out" "$work/err")"
  grep -qx 'Updating 3 oscilloscopes, 1 at a time. Do not unplug them.' "$work/out" || fail "$(cat "$work/out")"
  for n in 2 3; do
    grep -qx "usbip:127.0.0.1:$port/1-$n  waiting its turn" "$work/out" || fail "$n: $(cat "$work/out")"
  done
  order=$(sed -n "s|^usbip:127.0.0.1:$port/1-\([123]\)  written .*|\1|p" "$work/out" | uniq | tr -d '\n')
  [ "$order" = 123 ] || fail "at the same time: $order: $(cat "$work/out")"
  [ "$(grep -c ' verified  *7168  yes$' "$work/out")" -eq 3 ] || fail "$(cat "$work/out")"
  ;;
wait)
  # --wait: the server comes after the updater has started.
  free_port
  export ROMWRITE_USBIP=127.0.0.1:$port
  cli_in_background --wait=60 "$work/fw.iic"
  waiting() { said '^Waiting for an oscilloscope (at most 60 s; Ctrl-C stops)\.$'; }
  wait_for 10 waiting || fail "not waiting: $(cat "$work/out" "$work/err")"
  sleep 0.5
  running updater || fail "ended: $(cat "$work/out" "$work/err")"
  start_scope --port "$port" --eeprom "$eeprom"
  updater_ends
  [ "$code" -eq 0 ] || fail "exit $code: $(cat "$work/err")"
  cmp <(filled "$work/fw.iic") <(head -c 7168 "$eeprom") || fail "EEPROM file differs"
  # a limit that runs out, and Ctrl-C while waiting
  cli -d "usbip:127.0.0.1:$port/1-9" --wait=1 "$work/fw.iic"
  [ "$code" -eq 2 ] && grep -q "no oscilloscope at usbip:127.0.0.1:$port/1-9 (waited 1 s)" "$work/err" ||
    fail "limit: exit $code: $(cat "$work/err")"
  cli_in_background -d "usbip:127.0.0.1:$port/1-9" --wait "$work/fw.iic"
  waiting() { said '^Waiting for an oscilloscope at '; }
  wait_for 10 waiting || fail "not waiting: $(cat "$work/out")"
  kill -INT "${role_pid[updater]}"
  updater_ends
  [ "$code" -eq 130 ] && grep -qx 'Interrupted while waiting for an oscilloscope.' "$work/err" ||
    fail "Ctrl-C: exit $code: $(cat "$work/err")"
  ;;
repeat)
  # --repeat: plug in, update, unplug, next; Ctrl-C ends with a tally.
  start_scope_usbip --eeprom "$work/first.bin"
  cli_in_background --repeat "$work/fw.iic"
  first() { said "^Oscilloscope 1: usbip:127.0.0.1:$port/1-1: verified$"; }
  wait_for 60 first || fail "first: $(cat "$work/out" "$work/err")"
  stop_role scope  # unplugged
  next() { said '^Waiting for the next oscilloscope (Ctrl-C stops)\.$'; }
  wait_for 10 next || fail "not waiting for the next: $(cat "$work/out")"
  start_scope --port "$port" --eeprom "$work/second.bin"
  second() { said "^Oscilloscope 2: usbip:127.0.0.1:$port/1-1: verified$"; }
  wait_for 60 second || fail "second: $(cat "$work/out" "$work/err")"
  kill -INT "${role_pid[updater]}"
  updater_ends
  [ "$code" -eq 0 ] || fail "exit $code: $(cat "$work/out" "$work/err")"
  [ "$(tail -1 "$work/out")" = "2 oscilloscopes: 2 verified, 0 not." ] || fail "tally: $(tail -3 "$work/out")"
  for f in first second; do
    cmp <(filled "$work/fw.iic") <(head -c 7168 "$work/$f.bin") || fail "$f: EEPROM file differs"
  done
  # several at once, without --device or --all: refused, nothing written
  stop_role scope
  start_scope --port "$port" --count 2 --trace "$work/trace"
  cli --repeat "$work/fw.iic"
  [ "$code" -eq 2 ] && grep -q '^2 oscilloscopes found; choose one with --device LOCATION (or --all):' "$work/err" ||
    fail "several: exit $code: $(cat "$work/err")"
  [ ! -s "$work/trace" ] || fail "a device was touched"
  ;;
all-repeat)
  # --all --repeat: every oscilloscope that comes, each once until it leaves.
  start_scope_usbip --count 2
  cli_in_background --all --repeat "$work/fw.iic"
  two() { [ "$(grep -c '^Oscilloscope [12]: .*: verified$' "$work/out")" -eq 2 ]; }
  wait_for 60 two || fail "the first two: $(cat "$work/out" "$work/err")"
  stop_role scope
  left() { [ "$(grep -c "^usbip:127.0.0.1:$port/1-[12]  has left$" "$work/out")" -eq 2 ]; }
  wait_for 10 left || fail "not seen to leave: $(cat "$work/out")"
  start_scope --port "$port" --eeprom "$eeprom"
  third() { said "^Oscilloscope 3: usbip:127.0.0.1:$port/1-1: verified$"; }
  wait_for 60 third || fail "the third: $(cat "$work/out" "$work/err")"
  sleep 1  # still there: not updated again
  kill -INT "${role_pid[updater]}"
  updater_ends
  [ "$code" -eq 0 ] || fail "exit $code: $(cat "$work/out" "$work/err")"
  grep -qx '3 oscilloscopes: 3 verified, 0 not.' "$work/out" || fail "tally: $(cat "$work/out")"
  cmp <(filled "$work/fw.iic") <(head -c 7168 "$eeprom") || fail "EEPROM file differs"
  ;;
confirm)
  # --confirm: the power cycle asked for, the oscilloscope seen to come back
  # and answer; one that does not come back is named.
  start_scope_usbip --eeprom "$eeprom"
  cli_in_background --confirm=60 "$work/fw.iic"
  asked() { said '^Power-cycle the oscilloscope now: unplug it and plug it in again'; }
  wait_for 60 asked || fail "not asked: $(cat "$work/out" "$work/err")"
  kill -USR1 "${role_pid[scope]}"  # its power cycle
  updater_ends
  [ "$code" -eq 0 ] || fail "exit $code: $(cat "$work/out" "$work/err")"
  grep -qx "The oscilloscope came back as 0da8:0001 at usbip:127.0.0.1:$port/1-1 and answers." "$work/out" ||
    fail "$(cat "$work/out")"
  # not power-cycled in time
  cli --only-changed --confirm=1 "$work/fw.iic"
  [ "$code" -eq 5 ] && grep -q "was not power-cycled within 1 s" "$work/err" || fail "exit $code: $(cat "$work/err")"
  # gone, and not back
  cli_in_background --only-changed --confirm=3 --json "$work/fw.iic"
  asked() { grep -q '^Power-cycle the oscilloscope now' "$work/err"; }
  wait_for 60 asked || fail "not asked: $(cat "$work/err")"
  stop_role scope
  updater_ends
  [ "$code" -eq 5 ] && grep -q "did not come back within 3 s" "$work/err" || fail "exit $code: $(cat "$work/err")"
  [ "$("$JQ" -r '[.outcome, .confirmed, .verified] | @csv' "$work/out")" = '"not-confirmed",false,true' ] ||
    fail "json: $(cat "$work/out")"
  ;;
confirm-foreign)
  # An image whose header names other identifiers, forced: after its power
  # cycle the oscilloscope comes back as the header says, and is named as
  # out of this tool's reach.
  "$MAKE_SAMPLE_IMAGE" --vendor 0x1234 --product 0x5678 "$work/foreign.iic" >/dev/null
  start_scope_usbip --eeprom "$eeprom"
  cli_in_background --force --confirm=60 "$work/foreign.iic"
  asked() { said '^Power-cycle the oscilloscope now'; }
  wait_for 60 asked || fail "not asked: $(cat "$work/out" "$work/err")"
  kill -USR1 "${role_pid[scope]}"
  updater_ends
  [ "$code" -eq 6 ] || fail "exit $code: $(cat "$work/out" "$work/err")"
  tr '\n' ' ' <"$work/err" | grep -q "The oscilloscope came back as 1234:5678 at usbip:127.0.0.1:$port/1-1: this tool (which looks for 0da8:0001 and 0da8:0011) no longer reaches it." ||
    fail "$(cat "$work/err")"
  ;;
*)
  fail "unknown case"
  ;;
esac
echo "ok ($case_name)"
