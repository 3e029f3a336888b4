# The gadget disconnects half-way through an update; plugged in again, an
# update of the changed bytes restores the image. An answer later than the
# transfer limit is a failure.
make-sample-image "$IMAGE" >/dev/null
gadget_stack
step "the gadget disconnects after 3600 transfers"
start_gadget --eeprom "$EEPROM" --unplug-after 3600
wait_for_scope
run 3 romwrite-cli "$IMAGE"
said "USB Update Fw Failed: the write to address 0x"
not_said "Verified"
wait "$GADGET"
grep -q "unplugged after 3600 transfers" /tmp/gadget.log || fail "the gadget did not unplug as asked"
wait_scope_gone
step "plugged in again: --only-changed restores the image"
start_gadget --eeprom "$EEPROM"
wait_for_scope
run 0 romwrite-cli --only-changed "$IMAGE"
said "the others were already right"
said "Verified addresses 1 to 7167"
eeprom_is "$IMAGE" "$EEPROM"
stop_gadget
step "answers 700 ms late, beyond the 500 ms transfer limit"
start_gadget --eeprom /tmp/slow.bin --latency-us 700000
wait_for_scope
run 2 romwrite-cli "$IMAGE"
said "USB initialize Failed"
not_said "Wrote"
