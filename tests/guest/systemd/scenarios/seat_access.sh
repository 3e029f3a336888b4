# The console seat: the rule's uaccess tag gives the user logged in on tty1,
# who is not in plugdev, the oscilloscope's node through logind's ACL;
# romwrite-cli updates it as that user, in that session; a user without a
# session at the seat is refused.
make-sample-image "$IMAGE" >/dev/null
chmod 644 "$IMAGE"
step "$SEAT_USER logged in on the console seat"
wait_for_seat
case " $(id -nG "$SEAT_USER") " in
*" plugdev "*) fail "$SEAT_USER is in plugdev" ;;
esac
echo "   $SEAT_USER's groups: $(id -nG "$SEAT_USER")"
gadget_stack
start_gadget --eeprom "$EEPROM"
wait_for_scope
udevadm settle --timeout=60 || fail "udev did not settle"
step "the node's owner, mode and ACL"
ls -lL "$NODE" | sed "s/^/   /"
[ "$(stat -L -c "%a %G" "$NODE")" = "660 plugdev" ] || fail "the node is not plugdev's, 0660"
getfacl -p "$NODE" >/tmp/out 2>&1
sed 's/^/   | /' /tmp/out
said "^user:$SEAT_USER:rw-"
step "romwrite-cli as $SEAT_USER, in the seat's session"
as_user 0 "romwrite-cli --list"
said "^0da8:0001  usb:1-1  bus 1 port 1 address "
as_user 0 "romwrite-cli $IMAGE"
said "Verified addresses 1 to 7167"
eeprom_is "$IMAGE" "$EEPROM"
step "other, with no session at the seat, is refused"
run 2 runuser -u other -- romwrite-cli "$IMAGE"
said "cannot open the oscilloscope 0da8:0001 at bus 1 port 1 address"
said "access denied; install the udev rule 60-romwrite.rules"
stop_gadget
