# The systemd guest's helpers: the user logged in on the console seat
# (tty1, autologin), and commands run in that user's session.
SEAT_USER=tester
SEAT=/run/seat

# Until logind has an active session of SEAT_USER on seat0 and the session's
# job runner is there; the session's properties are shown.
seat_session() {
  SESSION=$(loginctl show-seat seat0 -p ActiveSession --value 2>/dev/null)
  [ -n "$SESSION" ] && [ -s "$SEAT/agent.pid" ] &&
    [ "$(loginctl show-session "$SESSION" -p Name --value)" = "$SEAT_USER" ]
}
wait_for_seat() {
  wait_until 1200 seat_session || fail "no active session of $SEAT_USER on seat0 within 60 s"
  echo "   logind: session $SESSION:" $(loginctl show-session "$SESSION" \
    -p Name -p Seat -p TTY -p Type -p Class -p State -p Active)
  [ "$(loginctl show-session "$SESSION" -p TTY --value)" = tty1 ] ||
    fail "the seat's session is not the console login on tty1"
}

# as_user_start NAME 'SHELL LINE': runs it in the seat user's session, in
# the background.
as_user_start() {
  rm -f "$SEAT/$1.rc" "$SEAT/$1.out"
  printf '%s\n' "$2" >"$SEAT/$1.sh"
  echo "$1" >"$SEAT/jobs"
}
as_user_running() { [ ! -e "$SEAT/$1.rc" ]; }
# as_user_wait NAME CODE: until it has ended (at most four minutes, looking
# twice a second: it may be an update); its output is in /tmp/out and
# shown; its exit code must be CODE.
as_user_wait() {
  tries=480
  until as_user_done "$1"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || fail "$SEAT_USER's job \"$(cat "$SEAT/$1.sh")\" did not end"
    sleep 0.5
  done
  cp "$SEAT/$1.out" /tmp/out
  sed 's/^/   | /' /tmp/out
  code=$(cat "$SEAT/$1.rc")
  [ "$code" -eq "$2" ] || fail "\"$(cat "$SEAT/$1.sh")\" as $SEAT_USER exited with $code, not $2"
}
as_user_done() { [ -e "$SEAT/$1.rc" ]; }
# as_user CODE 'SHELL LINE': runs it in the seat user's session and waits.
as_user() {
  JOBS=$((${JOBS:-0} + 1))
  echo "   $SEAT_USER\$ $2"
  as_user_start "job$JOBS" "$2"
  as_user_wait "job$JOBS" "$1"
}
