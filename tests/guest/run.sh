#!/usr/bin/env bash
# Boots Debian's kernel in QEMU (software emulation, one CPU, no network
# device) and runs scenarios in it; the verdicts come back on the serial
# console. A failed scenario shows the console's tail, which ends with the
# kernel's messages about USB (and, on the systemd guest, logind's and
# udev's journal).
# Usage: run.sh busybox GUEST_DIR SCENARIO     one scenario on the busybox root
#        run.sh systemd GUEST_DIR SCENARIO...  scenarios in one boot of Debian 12
set -uo pipefail
kind=$1 dir=$2
shift 2
case $kind in
busybox)
  log=$dir/$1.log limit=280
  # The second serial port carries what a scenario hands out whole (the
  # update's usbmon capture), into GUEST_DIR/SCENARIO.usbmon.gz.
  rm -f "$dir/$1.usbmon.gz"
  boot=(-kernel "$dir/vmlinux" -initrd "$dir/root.cpio" -serial "file:$dir/$1.usbmon.gz")
  append="romwrite.scenario=$1"
  ;;
systemd)
  log=$dir/systemd.log limit=560
  if [ ! -f "$dir/debian.img" ] && [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: the systemd guest's image is made as root (mmdebstrap)"
    exit 77
  fi
  # The guest's clock counts the instructions it runs (1 ns each) and skips
  # its idle time: this machine's other work never stalls it, so that no
  # USB transfer in it runs out of time while QEMU waits for a CPU here.
  boot=(-kernel "$dir/vmlinux" -initrd "$dir/debian-initrd.cpio"
    -drive "file=$dir/debian.img,format=raw,if=virtio,snapshot=on" -icount shift=0,sleep=off)
  append="systemd.show_status=error romwrite.scenarios=$(IFS=,; echo "$*")"
  ;;
*)
  echo "usage: run.sh busybox|systemd GUEST_DIR SCENARIO..." >&2
  exit 64
  ;;
esac
rm -f "$log"
start=$SECONDS
timeout "$limit" qemu-system-x86_64 -accel tcg -machine pc -smp 1 -m 1024 \
  -nodefaults -no-user-config -display none -monitor none -nic none -no-reboot \
  -serial "file:$log" "${boot[@]}" \
  -append "console=ttyS0 panic=-1 quiet loglevel=3 mitigations=off $append"
qemu=$?
took=$((SECONDS - start))
sed -i "s/\r$//" "$log"
if grep -aq '^romwrite-guest: PASS$' "$log"; then
  grep -av '^   | written [0-9]* of' "$log"
  echo "run.sh: the boot took $took s"
  exit 0
fi
echo "guest ($kind) failed after $took s (qemu exited with $qemu)"
awk '/^FAIL: / { check = substr($0, 7) }
  /^romwrite-guest: FAIL [^:]/ { print "failed scenario " $3 ": " check; check = "" }' "$log"
echo "the console's last lines:"
tail -n 150 "$log"
exit 1
