# The window program on the offscreen platform against the gadget, driven
# as the window tests drive it: File Open, then F/W Update.
make-sample-image "$IMAGE" >/dev/null
gadget_stack
start_gadget --eeprom "$EEPROM"
wait_for_scope
step "romwrite's window updates the gadget"
cd /tmp && run 0 romwrite-window-guest "$IMAGE"
said "Update Completed"
eeprom_is "$IMAGE" "$EEPROM"
