#!/usr/bin/env bash
# Installs what building and running the programs needs, builds the
# programs alone (Release, no tests) in build-demo/, and updates an
# oscilloscope with the project's own sample image. Without a real
# oscilloscope attached, a virtual one is served on USB/IP (loopback) with its
# EEPROM kept in a file. With a display the window program runs; without one,
# the command-line updater, and then neither Qt nor the window is installed
# or built.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build-demo}
targets=(romwrite-cli virtual-scope make-sample-image)
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  window=ON
  targets+=(romwrite)
  "$top/scripts/install-deps.sh" window
else
  window=OFF
  "$top/scripts/install-deps.sh" build
fi
# Ninja compiles a library's sources while the libraries it stands on are
# still being built, and one source per library (a unity build) reads the
# system's headers once for each: together about half the time of make
# building file by file.
mkdir -p "$build"
[ ! -f "$build/CMakeCache.txt" ] || grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$build/CMakeCache.txt" ||
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCMAKE_UNITY_BUILD=ON \
  -DROMWRITE_WINDOW=$window >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
echo "Building ${targets[*]} in $build"
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

demo=${ROMWRITE_DEMO_DIR:-$build/demo}
mkdir -p "$demo"
image=$demo/sample.iic
eeprom=$demo/eeprom.bin
"$build/tools/virtual-scope/make-sample-image" "$image"
size=$(stat -c %s "$image")

cli=$build/tools/romwrite-cli/romwrite-cli
# The device check's own words ("No oscilloscope found.") are not the demo's.
if ROMWRITE_USBIP= "$cli" --list 2>/dev/null | grep -q '^0da8:'; then
  echo "An oscilloscope is attached:"
  ROMWRITE_USBIP= "$cli" --list
  virtual=""
else
  rm -f "$eeprom"
  log=$demo/virtual-scope.log
  "$build/tools/virtual-scope/virtual-scope" --port 0 --eeprom "$eeprom" >"$log" 2>&1 &
  server=$!
  trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    grep -q ' on 127.0.0.1:' "$log" && break
    sleep 0.05
  done
  port=$(sed -n 's/.* on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$log")
  [ -n "$port" ] || { cat "$log"; exit 1; }
  export ROMWRITE_USBIP=127.0.0.1:$port
  virtual=yes
  echo "No oscilloscope attached: a virtual one serves on 127.0.0.1:$port, EEPROM in $eeprom"
fi

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo
  echo "Starting romwrite. Dismiss the reminder, then type or pick the image:"
  echo "  $image"
  echo "and press F/W Update (or Enter in the name box)."
  "$build/tools/romwrite/romwrite"
else
  echo
  echo "No display: updating with romwrite-cli."
  "$cli" "$image"
fi

if [ -n "$virtual" ]; then
  echo
  echo "The virtual oscilloscope's EEPROM is in $eeprom. Compare it with the image:"
  echo "  cmp -n $size $image $eeprom && echo 'first $size bytes identical'"
  echo "  head -c 7168 $eeprom | tail -c +$((size + 1)) | od -An -tx1 | tr -s ' \\n' '\\n' | sort -u   # only ff"
  if cmp -n "$size" "$image" "$eeprom"; then
    echo "Checked now: the first $size bytes are identical."
  fi
fi
