# The gadget exported by the kernel's USB/IP server (usbip-host, Debian's
# usbipd), imported by romwrite-cli's own USB/IP bus: a peer no one here
# wrote checks our client, also with requests in flight. Then unbound
# half-way through an update.
# The writes go one at a time: gadgetfs acknowledges an OUT request's data
# to the host before the gadget has read it, so a write sent before the
# last one's answer can overtake it and be lost there (the verify finds
# it). A real oscilloscope answers a write once it has taken it. The reads
# (verify, read out) keep the default, 32 in flight: the gadget answers
# each itself.
make-sample-image "$IMAGE" >/dev/null
measure_floor
gadget_stack
load usbip-host
start_gadget --eeprom "$EEPROM"
wait_for_scope
busid=$(basename "$SCOPE")
step "usbip bind -b $busid; usbipd on the guest's loopback"
run 0 usbip bind -b "$busid"
usbipd -D --tcp-port 3240 || fail "usbipd did not start"
wait_listening 3240
export ROMWRITE_USBIP=127.0.0.1:3240
step "romwrite-cli imports it over USB/IP"
run 0 romwrite-cli --list
said "^0da8:0001  usbip:127.0.0.1:3240/$busid  127.0.0.1:3240 busid $busid"
not_said "usb:$busid"
export ROMWRITE_USBIP_IN_FLIGHT=1
run 0 romwrite-cli "$IMAGE"
said "Verified addresses 1 to 7167"
eeprom_is "$IMAGE" "$EEPROM"
measure "gadget behind usbip-host and usbipd, our USB/IP bus" romwrite-cli
step "read back with 32 requests in flight"
run 0 env -u ROMWRITE_USBIP_IN_FLIGHT romwrite-cli --verify-only "$IMAGE"
said "Verified addresses 1 to 7167: identical to the image."
rm -f /tmp/readout.bin
run 0 env -u ROMWRITE_USBIP_IN_FLIGHT romwrite-cli --read /tmp/readout.bin
cmp -n 7168 /tmp/readout.bin "$EEPROM" >/dev/null || fail "the EEPROM read out is not the EEPROM"
step "unbound half-way through writing another image"
other=/tmp/other.iic
make-sample-image --size 6001 "$other" >/dev/null
romwrite-cli "$other" >/tmp/out 2>&1 &
cli=$!
byte_written() {
  [ "$(dd if="$EEPROM" bs=1 skip=3584 count=1 2>/dev/null | od -An -tx1)" = \
    "$(dd if="$other" bs=1 skip=3584 count=1 2>/dev/null | od -An -tx1)" ]
}
wait_until 1200 byte_written || fail "address 3584 was not written within 60 s"
usbip unbind -b "$busid" || fail "usbip unbind"
wait "$cli"
code=$?
sed 's/^/   | /' /tmp/out
[ "$code" -eq 3 ] || fail "romwrite-cli exited with $code, not 3"
said "USB Update Fw Failed: the write to address 0x"
not_said "Verified"
failed=$(sed -n 's/.*the write to address 0x[0-9A-F]* (\([0-9]*\)).*/\1/p' /tmp/out)
echo "   the write to $failed failed; nothing after it was written"
cmp -n "$failed" "$other" "$EEPROM" >/dev/null || fail "the bytes before $failed are not the new image's"
[ "$(tail -c +$((failed + 2)) "$EEPROM" | head -c $((6000 - failed - 1)) | md5sum)" = \
  "$(tail -c +$((failed + 2)) "$IMAGE" | md5sum)" ] || fail "bytes after $failed changed"
