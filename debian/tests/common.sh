# Shared by the tests: fail() and a boot image for the oscilloscope, made
# here as the update expects one (format byte 0xB2, the identifiers
# 0da8:0001, one load record), 6000 bytes; and the EEPROM it gives, the image
# filled with 0xFF, as far as the update writes (7168 bytes).
fail() { echo "FAIL: $*"; exit 1; }

make_image() {
  { printf '\262\250\015\001\000\000\000\203\145\000\000'
    yes 'romwrite autopkgtest image' | head -c 5989; } >"$1"
  { cat "$1"; head -c 1168 /dev/zero | tr '\0' '\377'; } >"$2"
}
