#!/usr/bin/env bash
# End-to-end: the real romwrite window program under Xvfb, driven with
# xdotool, against a virtual-scope whose EEPROM lives in a file.
#   e2e.sh update|unplug|no-server|too-many|second-product|liveness|display-lost
# ROMWRITE, VIRTUAL_SCOPE, MAKE_SAMPLE_IMAGE, OPENBOX and WM_PROBE name the
# programs;
# E2E_SCREENSHOT, when set, is where the half-way screenshot is kept.
set -euo pipefail

case_name=${1:?case}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"

# An X server of our own, on a display number it picks itself (-displayfd):
# parallel tests never meet on one. Without -noreset it starts over each
# time its last client leaves (every xdotool poll), and a program that
# connects during that moment is refused.
start_role xvfb "$XVFB" -displayfd 3 -noreset -screen 0 1024x768x24 -nolisten tcp \
  3>"$work/display" >"$work/xvfb.log" 2>&1
x_ready() { display=$(tr -d ' \n' <"$work/display"); [ -n "$display" ]; }
wait_for 30 x_ready || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$display"
export QT_QPA_PLATFORM=xcb
export XDG_RUNTIME_DIR="$work"
# in a sanitizer build: leaks of the X plugin's system libraries are not ours
export LSAN_OPTIONS="suppressions=$here/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

xdotool() { "$XDOTOOL" "$@"; }

# The id of the visible window with this exact name, if it is there now.
window_now() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1 | grep .; }
# ... once it is there.
window() { wait_for 30 window_now "$1" >/dev/null && window_now "$1"; }

# Presses Enter in a window (the OK button of a box).
press_enter() {
  # XTEST keys go to the focused window; sent events Qt would ignore
  timeout 5 xdotool windowfocus --sync "$1" 2>/dev/null || true
  xdotool key Return
}

start_romwrite() { start_role romwrite "$ROMWRITE" >"$work/romwrite.log" 2>&1; }

# The reminder comes first; the main window follows it.
dismiss_reminder() {
  local w
  w=$(window romwrite) ||
    fail "no reminder shown on $DISPLAY: windows $(xdotool search --name '.*' 2>&1 | tr '\n' ' ')" \
      "romwrite: $(cat "$work/romwrite.log") xvfb: $(cat "$work/xvfb.log")"
  press_enter "$w"
}

not_running() { ! running "$1"; }

wait_end() {  # seconds
  wait_for "$1" not_running romwrite || fail "romwrite did not end"
  local rc=0
  wait "${role_pid[romwrite]}" || rc=$?
  # the program's exit code is always 0; anything else is a crash
  [ "$rc" -eq 0 ] || fail "romwrite ended with $rc: $(tail -5 "$work/romwrite.log")"
}

# Types the image's path into the edit box and presses Enter.
start_update() {
  local main
  main=$(window "DSO F/W Update Utility") || fail "no main window"
  timeout 5 xdotool windowfocus --sync "$main" 2>/dev/null || true
  xdotool mousemove --window "$main" 100 82 click 1
  xdotool type --delay 2 "$1"
  xdotool key Return
  echo "$main"
}

# Bytes of a file from an offset, as hex.
bytes() { od -An -v -tx1 -j "$2" -N "$3" "$1" | tr -d ' \n'; }

"$MAKE_SAMPLE_IMAGE" --size 6000 "$work/image.iic"
# the image as the EEPROM should hold it: its bytes, then 0xFF up to 7168
expected="$work/expected.bin"
cp "$work/image.iic" "$expected"
head -c $((7168 - 6000)) /dev/zero | tr '\0' '\377' >>"$expected"

case "$case_name" in
update)
  start_scope --eeprom "$work/eeprom.bin" --latency-us 300
  export ROMWRITE_USBIP="127.0.0.1:$port"
  start_romwrite
  dismiss_reminder
  main=$(start_update "$work/image.iic")
  # half-way: the bar and the label advance
  wait_for 60 written_up_to "$work/eeprom.bin" "$expected" 3000 || fail "the update does not advance"
  shot=${E2E_SCREENSHOT:-$work/updating.png}
  "$IMPORT" -window "$main" "$shot"
  [ -s "$shot" ] || fail "no screenshot"
  wait_end 60
  cmp -n 7168 "$work/eeprom.bin" "$expected" || fail "EEPROM differs from the image"
  ;;
unplug)
  # an EEPROM of zeros shows which addresses were never written
  head -c 8192 /dev/zero >"$work/eeprom.bin"
  start_scope --eeprom "$work/eeprom.bin" --unplug-after 2000
  export ROMWRITE_USBIP="127.0.0.1:$port"
  start_romwrite
  dismiss_reminder
  start_update "$work/image.iic" >/dev/null
  box=$(window ERROR) || fail "no failure box"
  boxes=0
  while running romwrite; do
    if w=$(window_now ERROR); then
      boxes=$((boxes + 1))
      press_enter "$w"
      # the next box, if one comes, is another window
      gone() { [ "$(window_now ERROR)" != "$w" ]; }
      wait_for 10 gone || fail "the box stays"
    fi
    [ "$boxes" -gt 3 ] && fail "a box for every failed attempt"
    sleep 0.05
  done
  wait_end 30
  [ "$boxes" -eq 1 ] || fail "$boxes failure boxes"
  # written up to the failure, untouched from there on
  # cmp -l: the first differing byte's number (from 1), in no language
  written=$( (cmp -l "$work/eeprom.bin" "$expected" 2>/dev/null || true) | awk '{ print $1; exit }')
  [ -n "$written" ] || fail "the whole image was written"
  written=$((written - 1))
  { [ "$written" -gt 1500 ] && [ "$written" -lt 2000 ]; } || fail "failure at address $written"
  cmp -n "$written" "$work/eeprom.bin" "$expected" || fail "bytes before the failure differ"
  [ "$(bytes "$work/eeprom.bin" "$written" $((7168 - written)) | tr -d 0)" = "" ] ||
    fail "addresses from $written on were written"
  ;;
no-server)
  # a port nobody listens on
  start_scope
  stop_role scope
  export ROMWRITE_USBIP="127.0.0.1:$port"
  start_romwrite
  dismiss_reminder
  box=$(window ERROR) || fail "no \"USB initialize Failed\" box"
  running romwrite || fail "ended before the box was dismissed"
  press_enter "$box"
  wait_end 30
  ;;
too-many)
  start_scope --count 5
  export ROMWRITE_USBIP="127.0.0.1:$port"
  start_romwrite
  dismiss_reminder
  box=$(window ERROR) || fail "five devices were opened"
  press_enter "$box"
  wait_end 30
  ;;
second-product)
  start_scope --product 0x11 --eeprom "$work/eeprom.bin"
  export ROMWRITE_USBIP="127.0.0.1:$port"
  start_romwrite
  dismiss_reminder
  start_update "$work/image.iic" >/dev/null
  wait_end 60
  cmp -n 7168 "$work/eeprom.bin" "$expected" || fail "EEPROM differs from the image"
  ;;
liveness)
  # A ten-second update under a window manager that pings its windows, as
  # desktops do, and a probe that pings five times a second: every ping is
  # answered within a second, the window is never called "Not Responding",
  # and neither a close asked for through the window manager nor a click on
  # "File Open" changes anything before the update has ended.
  HOME="$work" start_role openbox "$OPENBOX" >"$work/openbox.log" 2>&1
  wait_for 30 "$WM_PROBE" --window-manager || fail "openbox did not start: $(cat "$work/openbox.log")"
  start_scope --eeprom "$work/eeprom.bin" --latency-us 1000
  export ROMWRITE_USBIP="127.0.0.1:$port"
  start_romwrite
  dismiss_reminder
  main=$(start_update "$work/image.iic")
  start_role probe "$WM_PROBE" "$main" --close-at-ms 3000 >"$work/probe.out" 2>&1
  wait_for 60 written_up_to "$work/eeprom.bin" "$expected" 4000 || fail "the update does not advance"
  xdotool mousemove --window "$main" 53 44 click 1  # File Open
  probe_rc=0
  wait "${role_pid[probe]}" || probe_rc=$?
  # The window went only once the whole image was written.
  cmp -s -n 7168 "$work/eeprom.bin" "$expected" ||
    fail "the window went before the update had ended: $(cat "$work/probe.out")"
  wait_end 60
  cat "$work/probe.out"
  [ "$probe_rc" -eq 0 ] || fail "the window did not answer as a live one: $(cat "$work/probe.out")"
  grep -q '^close asked at' "$work/probe.out" || fail "no close asked for mid-update"
  ;;
display-lost)
  # The display goes mid-update (an SSH session with -X that drops): the
  # write runs to its end all the same.
  start_scope --eeprom "$work/eeprom.bin" --latency-us 300
  export ROMWRITE_USBIP="127.0.0.1:$port"
  start_romwrite
  dismiss_reminder
  start_update "$work/image.iic" >/dev/null
  wait_for 60 written_up_to "$work/eeprom.bin" "$expected" 2000 || fail "the update does not advance"
  stop_role xvfb
  wait_end 60
  cmp -n 7168 "$work/eeprom.bin" "$expected" || fail "the write stopped with the display"
  ;;
*)
  fail "unknown case"
  ;;
esac
echo "ok ($case_name)"
