# No sleep while the EEPROM is written: during an update, logind lists the
# update's block lock on sleep, shutdown and idle, and the suspend that
# logind's idle timer asks for does not happen until the lock is released.
# The oscilloscope is virtual-scope attached through the kernel's USB/IP
# client, a USB device of the seat like any other. It answers each transfer
# after 3 ms, so that the writes last some 20 s of the guest's clock, which
# counts instructions and skips idle time (run.sh): long enough to see the
# idle timer held off, and cheap here.
# The update as the seat's user types it: romwrite-cli takes the lock itself.
UPDATE=romwrite-cli
IDLE_S=5
EEPROM=/tmp/inhibited.bin
make-sample-image "$IMAGE" >/dev/null
chmod 644 "$IMAGE"
wait_for_seat
load vhci-hcd
virtual-scope --port 3240 --eeprom "$EEPROM" --latency-us 3000 >/tmp/server.log 2>&1 &
SERVER=$!
wait_listening 3240
run 0 usbip --tcp-port 3240 attach -r 127.0.0.1 -b 1-1
wait_for_scope
udevadm settle --timeout=60 || fail "udev did not settle"
getfacl -p "$NODE" 2>/dev/null | grep -q "^user:$SEAT_USER:rw-" || fail "$NODE has no ACL for $SEAT_USER"
echo "   $NODE: $SEAT_USER may read and write it (ACL)"

# The lock's line in systemd-inhibit --list (WHO UID USER PID COMM WHAT WHY
# MODE); empty while there is none.
lock_line() { systemd-inhibit --list --no-legend --no-pager | grep '^romwrite '; }
# The same from logind's own record (a file per lock), read by the shell
# alone, so that polling it while the EEPROM is written adds next to no work.
locked() {
  for f in /run/systemd/inhibit/*; do
    [ -f "$f" ] || continue
    while IFS='=' read -r key value; do
      [ "$key" = WHO ] && [ "$value" = romwrite ] && return 0
    done <"$f"
  done
  return 1
}
# Suspends so far: one line each, seconds since boot.
suspends() { cat /run/romwrite-suspended 2>/dev/null; }
# The first suspend after ms $1 since boot, in s; false if none. The shell
# alone again: a busy guest's clock moves slowly (run.sh).
suspended_after() {
  [ -f /run/romwrite-suspended ] || return 1
  while read -r at; do
    [ "${at%.*}${at#*.}0" -gt "${1}" ] && echo "$at" && return 0
  done </run/romwrite-suspended
  return 1
}

step "no lock before the update"
[ -z "$(lock_line)" ] || fail "a romwrite lock is there before any update: $(lock_line)"

step "logind suspends after ${IDLE_S} s without input"
mkdir -p /run/systemd/logind.conf.d
printf '[Login]\nIdleAction=suspend\nIdleActionSec=%s\n' "$IDLE_S" >/run/systemd/logind.conf.d/idle.conf
# Someone at the keyboard until the update has its lock.
typing() { touch -a /dev/tty1; }
typing
systemctl restart systemd-logind || fail "systemd-logind did not restart"
wait_for_seat
before=$(suspends | wc -l)

step "$SEAT_USER starts an update"
echo "   $SEAT_USER\$ $UPDATE $IMAGE"
as_user_start update "$UPDATE $IMAGE"
tries=60
until locked || ! as_user_running update; do
  tries=$((tries - 1))
  [ "$tries" -gt 0 ] || fail "no lock within 60 s of the update's start"
  typing
  sleep 1
done
as_user_running update || { as_user_wait update 0; fail "the update ended before any lock was seen"; }
first=$(now_ms)
size=$(stat -c %s "$IMAGE")
{ cat "$IMAGE"; head -c $((WRITES - size)) /dev/zero | tr '\000' '\377'; } >/tmp/expected
cmp -s -n "$WRITES" /tmp/expected "$EEPROM" && fail "the lock came only after the image was written"
run 0 systemd-inhibit --list --no-pager
line=$(grep '^romwrite ' /tmp/out) || fail "systemd-inhibit --list does not show the lock"
set -- $line
what=$6 user=$3 mode=$(echo "$line" | awk '{print $NF}')
why=$(echo "$line" | awk '{$1=$2=$3=$4=$5=$6=$NF=""; print}' | sed 's/^ *//; s/ *$//')
[ "$user" = "$SEAT_USER" ] || fail "the lock is $user's, not $SEAT_USER's"
[ "$mode" = block ] || fail "the lock's mode is \"$mode\", not block"
[ "$why" = "updating the oscilloscope's firmware" ] || fail "the lock's reason is \"$why\""
[ "$(echo "$what" | tr : '\n' | sort | tr '\n' :)" = "idle:shutdown:sleep:" ] ||
  fail "the lock is on \"$what\", not sleep:shutdown:idle"
echo "   who romwrite, why \"$why\", what $what, mode $mode, held by $user"

step "idle for the rest of the update: no suspend while the lock is held"
last=$first
held() { locked && last=$(now_ms); }
while held; do sleep 1; done
echo "   the lock was held from ${first} ms to ${last} ms after boot"
[ $((last - first)) -ge $((2 * IDLE_S * 1000)) ] ||
  fail "the lock was held for only $((last - first)) ms, too short to see the idle timer held off"
during=$(suspends | tail -n +$((before + 1)) | awk -v a="$first" -v b="$last" '$1 * 1000 >= a && $1 * 1000 <= b')
[ -z "$during" ] || fail "the machine suspended while the lock was held, at $during s"
as_user_wait update 0
said "Verified addresses 1 to 7167"
eeprom_is "$IMAGE" "$EEPROM"

step "the lock released: the idle timer's suspend happens"
tries=120
until at=$(suspended_after "$last"); do
  tries=$((tries - 1))
  [ "$tries" -gt 0 ] || fail "no suspend within 120 s after the lock was released"
  sleep 1
done
echo "   suspended at $at s after boot, after the lock's release"
journalctl -b -q --no-pager -u systemd-logind | grep -q "System idle. Will suspend now." ||
  fail "logind's journal does not say the idle timer suspended"
rm /run/systemd/logind.conf.d/idle.conf
systemctl restart systemd-logind
run 0 usbip detach -p 0
wait_scope_gone
kill "$SERVER"
