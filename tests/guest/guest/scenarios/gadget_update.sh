# scope-gadget on dummy_hcd: enumerated by the kernel, updated and verified
# by romwrite-cli through libusb and usbfs, all of it recorded by the
# kernel's usbmon (tcpdump) and handed out on the second serial port.
make-sample-image "$IMAGE" >/dev/null
measure_floor
step "scope-gadget says what the machine lacks"
run 1 scope-gadget
said "no USB device controller in /sys/class/udc"
load dummy_hcd
run 1 scope-gadget
said "gadgetfs is not mounted on /dev/gadget"
gadget_stack
run 1 su -s /bin/sh tester -c scope-gadget
said "cannot open /dev/gadget/dummy_udc: Permission denied; run scope-gadget as root"
step "usbmon records the bus from the gadget's arrival on"
start_usbmon
step "scope-gadget on dummy_hcd"
start_gadget --eeprom "$EEPROM"
wait_for_scope 0001
[ "$(cat "$SCOPE/speed")" = 480 ] || fail "not at high speed"
[ "$(cat "$SCOPE/bDeviceClass")" = ff ] || fail "device class $(cat "$SCOPE/bDeviceClass")"
step "romwrite-cli updates and verifies it"
run 0 romwrite-cli "$IMAGE"
said "Verified addresses 1 to 7167"
eeprom_is "$IMAGE" "$EEPROM"
hand_out_usbmon
measure "gadget on dummy_hcd through usbfs and libusb" romwrite-cli
