#!/usr/bin/env bash
# Boots Debian's kernel in QEMU (software emulation, one CPU, no network
# device) with the guest root and runs one scenario in it; the verdict comes
# back on the serial console. A failed scenario shows the console's tail,
# which ends with the kernel's messages about USB.
# Usage: run.sh GUEST_DIR SCENARIO
set -uo pipefail
dir=$1 scenario=$2
log=$dir/$scenario.log
rm -f "$log"
timeout 280 qemu-system-x86_64 -accel tcg -machine pc -smp 1 -m 1024 \
  -nodefaults -no-user-config -display none -monitor none -nic none -no-reboot \
  -serial "file:$log" \
  -kernel "$dir/vmlinux" -initrd "$dir/root.cpio" \
  -append "console=ttyS0 panic=-1 quiet loglevel=3 mitigations=off romwrite.scenario=$scenario"
qemu=$?
if grep -aq '^romwrite-guest: PASS' "$log"; then
  grep -av '^   | written [0-9]* of' "$log"
  exit 0
fi
echo "guest scenario $scenario failed (qemu exited with $qemu); the console's last lines:"
tail -n 100 "$log"
exit 1
