# romwrite-cli --confirm through the kernel: scope-gadget on dummy_hcd is
# updated, asked for the power cycle that starts its new firmware (SIGUSR1,
# as a user unplugs and replugs it), seen by the kernel to leave and to come
# back at the same port, and opened again through usbfs; a forced foreign
# header comes back under its own identifiers and is named out of reach.
# No udev daemon runs here: the libusb bus sees the device go and come by
# looking afresh at each scan.
make-sample-image "$IMAGE" >/dev/null
make-sample-image --vendor 0x1234 --product 0x5678 /tmp/foreign.iic >/dev/null
gadget_stack
step "scope-gadget on dummy_hcd"
start_gadget --eeprom "$EEPROM" --power-off-ms 1000
wait_for_scope 0001
port=$(basename "$SCOPE")

# confirm CODE ARGS...: romwrite-cli --confirm in the background, the
# gadget power-cycled once it asks, its exit code CODE.
confirm() {
  expected=$1
  shift
  # emptied first: the background job truncates it only once it runs, and
  # the last run's question must not be taken for this one's
  : >/tmp/out
  romwrite-cli --confirm=60 "$@" >/tmp/out 2>&1 &
  cli=$!
  asked() { grep -q "^Power-cycle the oscilloscope now" /tmp/out; }
  wait_until 1200 asked || { sed 's/^/   | /' /tmp/out; fail "romwrite-cli did not ask for the power cycle"; }
  kill -USR1 "$GADGET"
  wait "$cli"
  code=$?
  sed 's/^/   | /' /tmp/out
  [ "$code" -eq "$expected" ] || fail "romwrite-cli --confirm exited with $code, not $expected"
}

step "romwrite-cli --confirm: updated, power-cycled, back and answering"
confirm 0 "$IMAGE"
said "Verified addresses 1 to 7167"
said "^The oscilloscope came back as 0da8:0001 at usb:$port and answers\.$"
eeprom_is "$IMAGE" "$EEPROM"

step "a foreign header, forced: back as 1234:5678 at usb:$port, out of reach"
confirm 6 --force --only-changed /tmp/foreign.iic
tr '\n' ' ' </tmp/out >/tmp/joined
grep -q "came back as 1234:5678 at usb:$port: this tool (which looks for .*) no longer reaches it" /tmp/joined ||
  fail "not named as out of reach"
[ "$(cat "/sys/bus/usb/devices/$port/idVendor"):$(cat "/sys/bus/usb/devices/$port/idProduct")" = 1234:5678 ] ||
  fail "the kernel has $(cat "/sys/bus/usb/devices/$port/idVendor" 2>/dev/null) at $port"
echo "   the kernel enumerated 1234:5678 at $port"
