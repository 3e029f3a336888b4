# scope-gadget drops root once set up and still updates and verifies through
# the kernel; power-cycled, it comes back on the same port under the
# identifiers its new image's header names (the other product, then a
# foreign vendor), and an EEPROM that would not start keeps it away.
make-sample-image --product 0x11 /tmp/other.iic >/dev/null
make-sample-image --vendor 0x1234 --product 0x5678 /tmp/foreign.iic >/dev/null
gadget_stack

# "UID GID" of process $1, real, effective, saved and file system ids.
ids() { awk '/^Uid:/ {u = $2 " " $3 " " $4 " " $5} /^Gid:/ {g = $2 " " $3 " " $4 " " $5} END {print u " / " g}' "/proc/$1/status"; }
as_nobody() {
  [ "$(ids "$GADGET")" = "65534 65534 65534 65534 / 65534 65534 65534 65534" ] ||
    fail "scope-gadget runs as $(ids "$GADGET"), not as nobody"
}
# The identifiers the kernel read from the device at port $1.
identifiers_are() { [ "$(cat "/sys/bus/usb/devices/$1/idVendor" 2>/dev/null):$(cat "/sys/bus/usb/devices/$1/idProduct" 2>/dev/null)" = "$2" ]; }

step "scope-gadget, stdout closed, drops root once set up"
scope-gadget --eeprom "$EEPROM" --power-off-ms 500 >&- 2>/tmp/gadget.log &
GADGET=$!
wait_for_scope 0001
port=$(basename "$SCOPE")
as_nobody
helpers=$(grep -l "^PPid:[[:space:]]*$GADGET\$" /proc/[0-9]*/status 2>/dev/null | cut -d/ -f3)
[ "$(echo "$helpers" | wc -w)" = 1 ] || fail "scope-gadget has these children: $helpers"
echo "   scope-gadget $GADGET: $(ids "$GADGET"); its opener of gadgetfs files $helpers: $(ids "$helpers")"
step "romwrite-cli writes the other product's image, and verifies it"
run 0 romwrite-cli /tmp/other.iic
said "Verified addresses 1 to 7167"
eeprom_is /tmp/other.iic "$EEPROM"

step "power-cycled, it comes back at usb:$port as 0da8:0011"
kill -USR1 "$GADGET"
wait_scope_gone 0001
wait_for_scope 0011
[ "$(basename "$SCOPE")" = "$port" ] || fail "it came back at $(basename "$SCOPE"), not at $port"
as_nobody
run 0 romwrite-cli --list
said "^0da8:0011  usb:$port  "

step "a foreign header, written with --force: it comes back as 1234:5678"
run 0 romwrite-cli --force --only-changed /tmp/foreign.iic
said "Verified addresses 1 to 7167"
kill -USR1 "$GADGET"
wait_scope_gone 0011
wait_until 600 identifiers_are "$port" 1234:5678 || fail "nothing came back at $port as 1234:5678"
echo "   kernel: $port $(cat "/sys/bus/usb/devices/$port/idVendor"):$(cat "/sys/bus/usb/devices/$port/idProduct")"
run 0 romwrite-cli --list
said "No oscilloscope found."
kill "$GADGET"
wait "$GADGET" || fail "scope-gadget ended with $?"
port_empty() { [ ! -e "/sys/bus/usb/devices/$port" ]; }
wait_until 600 port_empty || fail "the device stayed at $port"

step "an erased EEPROM, stdin closed: the oscilloscope would not start"
rm -f /tmp/erased.bin
scope-gadget --eeprom /tmp/erased.bin --power-cycle-after 1 --power-off-ms 300 <&- >/tmp/gadget.out 2>/tmp/gadget.log &
GADGET=$!
wait_until 600 grep -q "would not start" /tmp/gadget.log || fail "the gadget did not say it would not start"
sed 's/^/   gadget| /' /tmp/gadget.log
grep -qx "scope-gadget: the oscilloscope would not start: EEPROM address 0 holds 0xFF, not 0xB2; it stays off until the program ends" /tmp/gadget.log ||
  fail "not the words expected"
wait_scope_gone 0001
kill -USR1 "$GADGET"
sleep 1
[ -z "$(scope_device 0001)" ] || fail "it came back"
[ "$(grep -c "would not start" /tmp/gadget.log)" = 1 ] || fail "said more than once"
kill "$GADGET"
wait "$GADGET" || fail "scope-gadget ended with $?"
