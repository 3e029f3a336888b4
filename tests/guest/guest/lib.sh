# Shared by the scenarios: steps and checks, the gadget, the oscilloscope as
# the kernel sees it in sysfs, timing against the in-process simulated bus.
IMAGE=/tmp/sample.iic
EEPROM=/tmp/eeprom.bin
WRITES=7168
# The USB/IP bus only where a scenario names a server.
export ROMWRITE_USBIP=
export QT_QPA_PLATFORM=offscreen QT_PLUGIN_PATH=/opt/romwrite/plugins
export XDG_RUNTIME_DIR=/tmp/runtime XDG_CACHE_HOME=/tmp/cache
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
mkdir -p -m 1777 "$XDG_CACHE_HOME"

step() { echo "== $*"; }

# Runs COMMAND... every 0.05 s until it succeeds, at most TRIES times; false
# if it never did: wait_until TRIES COMMAND...
wait_until() {
  tries=$1
  shift
  until "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.05
  done
}
fail() {
  echo "FAIL: $*"
  [ -s /tmp/gadget.log ] && sed 's/^/   gadget| /' /tmp/gadget.log
  exit 1
}

# run CODE COMMAND...: the output goes to /tmp/out and is shown; the exit
# code must be CODE. Its time in ms is left in TOOK.
run() {
  expected=$1
  shift
  start=$(now_ms)
  "$@" >/tmp/out 2>&1
  code=$?
  TOOK=$(($(now_ms) - start))
  sed 's/^/   | /' /tmp/out
  [ "$code" -eq "$expected" ] || fail "$1 exited with $code, not $expected"
}
said() { grep -q -- "$1" /tmp/out || fail "the output does not say \"$1\""; }
not_said() { ! grep -q -- "$1" /tmp/out || fail "the output says \"$1\""; }

load() { for m in "$@"; do modprobe "$m" || fail "modprobe $m"; done; }

gadget_stack() {
  load dummy_hcd gadgetfs
  mkdir -p /dev/gadget
  grep -q " /dev/gadget gadgetfs " /proc/mounts ||
    mount -t gadgetfs gadgetfs /dev/gadget || fail "mount -t gadgetfs"
}

# The sysfs directory of the oscilloscope with product id $1; empty if none.
scope_device() {
  for d in /sys/bus/usb/devices/*; do
    [ -f "$d/idVendor" ] && [ "$(cat "$d/idVendor")" = 0da8 ] &&
      [ "$(cat "$d/idProduct")" = "$1" ] && echo "$d" && return
  done
}

# Until the kernel has enumerated and configured the oscilloscope with
# product id $1 (default 0001) and its node is there: sets SCOPE (sysfs)
# and NODE (/dev/bus/usb/...).
scope_configured() {
  SCOPE=$(scope_device "$1")
  [ -n "$SCOPE" ] || return 1
  NODE=$(printf /dev/bus/usb/%03d/%03d "$(cat "$SCOPE/busnum")" "$(cat "$SCOPE/devnum")")
  [ -e "$NODE" ] && [ "$(cat "$SCOPE/bConfigurationValue" 2>/dev/null)" = 1 ]
}
wait_for_scope() {
  product=${1:-0001}
  wait_until 600 scope_configured "$product" ||
    fail "no oscilloscope 0da8:$product configured in sysfs"
  echo "   kernel: $(basename "$SCOPE") 0da8:$(cat "$SCOPE/idProduct") at $(cat "$SCOPE/speed") Mb/s," \
    "\"$(cat "$SCOPE/manufacturer")\" \"$(cat "$SCOPE/product")\", $NODE"
}

scope_absent() { [ -z "$(scope_device "$1")" ]; }
wait_scope_gone() {
  wait_until 600 scope_absent "${1:-0001}" || fail "the oscilloscope is still in sysfs"
}

# scope-gadget with these options, in the background.
start_gadget() {
  scope-gadget "$@" >/tmp/gadget.log 2>&1 &
  GADGET=$!
  echo "$GADGET" >/tmp/gadget.pid
}
stop_gadget() {
  kill "$GADGET" 2>/dev/null
  wait "$GADGET"
  wait_scope_gone "${1:-0001}"
}

# The first 7168 bytes of file $2 are image $1 filled up with 0xFF.
eeprom_is() {
  size=$(stat -c %s "$1")
  { cat "$1"; head -c $((WRITES - size)) /dev/zero | tr '\000' '\377'; } >/tmp/expected
  cmp -n $WRITES /tmp/expected "$2" >/dev/null ||
    fail "$2 is not $1 filled with 0xFF: $(cmp -n $WRITES /tmp/expected "$2")"
  echo "   EEPROM file: the image, then 0xFF up to address $((WRITES - 1))"
}

now_ms() {
  read -r up _ </proc/uptime
  echo $((${up%.*} * 1000 + 10 * 1${up#*.} - 1000))
}

# write_cost FULL_MS COMMAND...: the cost of one write in us: a full update
# that took FULL_MS against one that finds nothing to change (the same
# opening, reads and verify).
write_cost() {
  full=$1
  shift
  start=$(now_ms)
  "$@" --only-changed "$IMAGE" >/tmp/timed.out 2>&1 || { cat /tmp/timed.out; fail "$* failed"; }
  echo $(((full - ($(now_ms) - start)) * 1000 / (WRITES - 1)))
}

# Before any device is there: the in-process simulated bus in this guest,
# the floor the kernel's buses are measured against.
# It is short next to the clock's 10 ms steps and to what else runs: the
# quickest of five full updates against the quickest of five that change
# nothing (the least disturbed).
measure_floor() {
  fulls="" nones=""
  for _ in 1 2 3 4 5; do
    rm -f /tmp/floor.bin
    run 0 env ROMWRITE_SIMULATE=/tmp/floor.bin romwrite-cli --quiet "$IMAGE" >/dev/null
    fulls="$fulls $TOOK"
    run 0 env ROMWRITE_SIMULATE=/tmp/floor.bin romwrite-cli --quiet --only-changed "$IMAGE" >/dev/null
    nones="$nones $TOOK"
  done
  full=$(echo $fulls | tr ' ' '\n' | sort -n | sed -n 1p)
  none=$(echo $nones | tr ' ' '\n' | sort -n | sed -n 1p)
  FLOOR=$(((full - none) * 1000 / (WRITES - 1)))
  [ "$FLOOR" -gt 0 ] || FLOOR=1
}

# measure BUS COMMAND...: right after a full update with COMMAND (its time
# in TOOK), the cost of a write through the kernel as a ratio.
measure() {
  bus=$1
  shift
  cost=$(write_cost "$TOOK" "$@" --quiet)
  echo "measure: $bus: $((cost * 10 / FLOOR / 10)).$((cost * 10 / FLOOR % 10)) x the" \
    "in-process simulated bus per write ($cost us against $FLOOR us, emulated CPU)"
}

# Until a TCP port on the loopback is listening.
listening() { grep -q "$(printf ':%04X ' "$1").* 0A " /proc/net/tcp /proc/net/tcp6 2>/dev/null; }
wait_listening() {
  wait_until 600 listening "$1" || fail "nothing listens on port $1"
}

# The kernel's usbmon on every bus, recorded by tcpdump (its binary
# interface, as a user records it) into /tmp/usbmon.pcap.
start_usbmon() {
  load usbmon
  wait_until 100 test -c /dev/usbmon0 || fail "no /dev/usbmon0"
  tcpdump -i usbmon0 -w /tmp/usbmon.pcap -U -Z root >/tmp/tcpdump.log 2>&1 &
  TCPDUMP=$!
  wait_until 200 grep -qs "listening on usbmon0" /tmp/tcpdump.log ||
    { cat /tmp/tcpdump.log; fail "tcpdump does not listen on usbmon0"; }
}
# Ends the recording and hands it out, compressed, on the second serial port.
hand_out_usbmon() {
  kill -INT "$TCPDUMP"
  wait "$TCPDUMP"
  sed 's/^/   tcpdump| /' /tmp/tcpdump.log
  stty -F /dev/ttyS1 raw -echo 115200 || fail "stty on ttyS1"
  gzip -9 -c /tmp/usbmon.pcap >/dev/ttyS1 || fail "the capture cannot be handed out"
  echo "   usbmon: $(stat -c %s /tmp/usbmon.pcap) bytes recorded"
}
