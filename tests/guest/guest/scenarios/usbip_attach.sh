# virtual-scope attached through the kernel's own USB/IP client (vhci-hcd,
# Debian's usbip), updated by romwrite-cli through libusb: a peer no one
# here wrote checks our server.
make-sample-image "$IMAGE" >/dev/null
measure_floor
load vhci-hcd
step "virtual-scope on the guest's loopback"
virtual-scope --port 3240 --eeprom "$EEPROM" >/tmp/server.log 2>&1 &
SERVER=$!
wait_listening 3240
step "usbip attach -r 127.0.0.1 -b 1-1"
run 0 usbip --tcp-port 3240 attach -r 127.0.0.1 -b 1-1
wait_for_scope
step "romwrite-cli updates it through vhci-hcd"
run 0 romwrite-cli "$IMAGE"
said "Verified addresses 1 to 7167"
eeprom_is "$IMAGE" "$EEPROM"
measure "virtual-scope through vhci-hcd, usbfs and libusb" romwrite-cli
step "usbip detach"
run 0 usbip detach -p 0
wait_scope_gone
kill "$SERVER"
