#!/usr/bin/env bash
# Builds the guest's initramfs: busybox, the project's programs with the
# libraries they load, Debian's usbip tools, tcpdump and systemd-udevd, the kernel
# modules of the USB stack, the udev rule, the guest scripts. No hardware-ID
# database goes in.
# Usage: make-root.sh OUT.cpio FETCH_DIR GUEST_DIR UDEV_RULE QT_PLATFORM_PLUGIN PROGRAM...
set -euo pipefail
# depmod, modprobe and usbipd are in sbin, which an ordinary user's PATH lacks
PATH=$PATH:/usr/sbin:/sbin
out=$1 fetched=$2 guest=$3 rule=$4 qtplugin=$5
shift 5
kernel=$fetched/linux-image-amd64
kver=$(basename "$kernel"/lib/modules/*)
root=$out.d
rm -rf "$root"
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,usr/lib,usr/lib64,etc,proc,sys,dev,tmp,run,root,opt/romwrite/bin}
ln -s usr/lib "$root/lib"
ln -s usr/lib64 "$root/lib64"
mkdir -p "$root/var"
ln -s /run "$root/var/run"

# A file with the libraries it loads, each at the path the loader looks in.
add() {
  local file=$1 dest=$2 lib
  install -D -m 755 "$file" "$root$dest"
  for lib in $(LD_LIBRARY_PATH=${LIBS:-} ldd "$file" 2>/dev/null | sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p; s/^\s*\(\/[^ ]*\) (.*/\1/p'); do
    [ -e "$root$lib" ] || install -D -m 755 "$(readlink -f "$lib")" "$root$lib"
  done
}

busybox=$(command -v busybox)
add "$busybox" /bin/busybox
for applet in $("$busybox" --list-full); do
  [ -e "$root/$applet" ] || ln -s /bin/busybox "$root/$applet"
done

for program in "$@"; do add "$program" "/opt/romwrite/bin/$(basename "$program")"; done
add "$(command -v usbip)" /usr/sbin/usbip
add "$(command -v usbipd)" /usr/sbin/usbipd
# The kernel's usbmon, recorded as users record it.
add "$(command -v tcpdump)" /usr/bin/tcpdump
add "$fetched/udev/bin/udevadm" /usr/bin/udevadm
mkdir -p "$root/lib/systemd" "$root/etc/udev/rules.d"
ln -s /usr/bin/udevadm "$root/lib/systemd/systemd-udevd"
install -m 644 "$rule" "$root/etc/udev/rules.d/"

# The window program's platform plugin and the fonts it draws with.
add "$qtplugin" "/opt/romwrite/plugins/platforms/$(basename "$qtplugin")"
cp -a /etc/fonts "$root/etc/"
mkdir -p "$root/usr/share/fonts/truetype"
cp -a /usr/share/fonts/truetype/dejavu "$root/usr/share/fonts/truetype/"

# The USB stack's modules and what they need, nothing more.
modules=$root/lib/modules/$kver
mkdir -p "$modules"
for m in dummy_hcd gadgetfs vhci-hcd usbip-host usbmon; do
  modprobe -d "$kernel" -S "$kver" --show-depends "$m" | awk '$1 == "insmod" {print $2}'
done | sort -u | while read -r ko; do
  install -D -m 644 "$ko" "$modules/${ko#"$kernel/lib/modules/$kver/"}"
done
cp "$kernel/lib/modules/$kver"/modules.{order,builtin,builtin.modinfo} "$modules/"
depmod -b "$root" "$kver"

# Users: root; a member of plugdev; one outside it; nobody, as scope-gadget
# runs once set up.
cat >"$root/etc/passwd" <<'PASSWD'
root:x:0:0:root:/root:/bin/sh
tester:x:1000:1000:member of plugdev:/tmp:/bin/sh
outsider:x:1001:1001:not a member of plugdev:/tmp:/bin/sh
nobody:x:65534:65534:nobody:/nonexistent:/bin/false
PASSWD
cat >"$root/etc/group" <<'GROUP'
root:x:0:
plugdev:x:46:tester
tester:x:1000:
outsider:x:1001:
nogroup:x:65534:
GROUP

install -m 755 "$guest/init" "$root/init"
mkdir -p "$root/opt/romwrite/guest"
cp -a "$guest/lib.sh" "$guest/scenarios" "$root/opt/romwrite/guest/"

(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$out.tmp"
mv "$out.tmp" "$out"
rm -rf "$root"
