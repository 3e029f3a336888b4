# scope-gadget on dummy_hcd: enumerated by the kernel, updated and verified
# by romwrite-cli through libusb and usbfs.
make-sample-image "$IMAGE" >/dev/null
measure_floor
gadget_stack
step "scope-gadget on dummy_hcd"
start_gadget --eeprom "$EEPROM"
wait_for_scope 0001
[ "$(cat "$SCOPE/speed")" = 480 ] || fail "not at high speed"
[ "$(cat "$SCOPE/bDeviceClass")" = ff ] || fail "device class $(cat "$SCOPE/bDeviceClass")"
step "romwrite-cli updates and verifies it"
run 0 romwrite-cli "$IMAGE"
said "Verified addresses 1 to 7167"
eeprom_is "$IMAGE" "$EEPROM"
measure "gadget on dummy_hcd through usbfs and libusb" romwrite-cli
