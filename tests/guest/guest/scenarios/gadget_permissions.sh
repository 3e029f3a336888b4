# systemd-udevd with the project's rule: a member of plugdev updates the
# gadget, a user outside it is told why not.
make-sample-image "$IMAGE" >/dev/null
chmod 644 "$IMAGE"
gadget_stack
step "systemd-udevd with udev/60-romwrite.rules"
/lib/systemd/systemd-udevd --daemon || fail "systemd-udevd did not start"
start_gadget --eeprom "$EEPROM"
wait_for_scope
udevadm settle --timeout=60 || fail "udev did not settle"
access=$(stat -L -c '%A %G' "$NODE")
echo "   $NODE: $access"
[ "$access" = "crw-rw---- plugdev" ] || fail "the rule did not give the node to plugdev"
step "tester, in plugdev, updates it"
run 0 su -s /bin/sh tester -c "romwrite-cli $IMAGE"
said "Verified addresses 1 to 7167"
eeprom_is "$IMAGE" "$EEPROM"
step "outsider, not in plugdev, is refused"
run 2 su -s /bin/sh outsider -c "romwrite-cli $IMAGE"
said "cannot open the oscilloscope 0da8:0001 at bus 1 port 1 address"
said "access denied; install the udev rule 60-romwrite.rules"
