# Both product identifiers of the oscilloscope, each listed and updated.
make-sample-image "$IMAGE" >/dev/null
gadget_stack
for product in 0001 0011; do
  step "product 0x$product"
  start_gadget --product "0x$product" --eeprom "/tmp/eeprom-$product.bin"
  wait_for_scope "$product"
  run 0 romwrite-cli --list
  said "^0da8:$product  usb:1-1  bus 1 port 1 address "
  run 0 romwrite-cli "$IMAGE"
  said "Verified addresses 1 to 7167"
  eeprom_is "$IMAGE" "/tmp/eeprom-$product.bin"
  stop_gadget "$product"
done
