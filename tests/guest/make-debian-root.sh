#!/usr/bin/env bash
# Builds the systemd guest: a Debian 12 root made by mmdebstrap from the
# mirror apt on this machine uses (systemd, udev, D-Bus, logind, polkit),
# with the project's programs, the udev rule, the USB stack's modules of
# Debian's kernel and the scenarios, packed into an ext4 disk image without
# mounting anything (mke2fs -d); and a small initramfs that loads the disk's
# and ext4's modules and hands over to systemd. mmdebstrap's root is kept
# as a tarball and made again only when what it is made of changes.
# Usage: make-debian-root.sh OUT_DIR FETCH_DIR SYSTEMD_DIR GUEST_DIR UDEV_RULE PROGRAM...
set -euo pipefail
# depmod, modprobe and mke2fs are in sbin, which an ordinary user's PATH lacks
PATH=$PATH:/usr/sbin:/sbin
out=$1 fetched=$2 systemd=$3 guest=$4 rule=$5
shift 5
kernel=$fetched/linux-image-amd64
kver=$(basename "$kernel"/lib/modules/*)
start=$SECONDS
say() { echo "make-debian-root: $* ($((SECONDS - start)) s)"; }
if [ "$(id -u)" -ne 0 ]; then
  echo "make-debian-root: needs root (mmdebstrap, and the root's owners in the image)" >&2
  exit 1
fi
mkdir -p "$out"

# ---- Debian 12 from the mirror, once ----
# The Debian 12 suites apt on this machine is configured with.
apt-get indextargets --format '$(SITE) $(RELEASE) $(COMPONENT)' \
    'Created-By: Packages' "Architecture: $(dpkg --print-architecture)" |
  awk '$2 ~ /^bookworm/ { print "deb", $1, $2, $3 }' | sort -u >"$out/sources.list"
[ -s "$out/sources.list" ] || { echo "make-debian-root: apt on this machine names no Debian 12 mirror" >&2; exit 1; }
# libusb-1.0-0 is what romwrite-cli loads; polkitd lets a user's session
# take an inhibitor lock; acl has getfacl; usbip attaches virtual-scope
# through the kernel's USB/IP client.
packages=systemd,udev,dbus,libpam-systemd,polkitd,acl,kmod,libusb-1.0-0,usbip
debstrap=(mmdebstrap --variant=minbase --include="$packages" --dpkgopt=force-unsafe-io
  --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*'
  --dpkgopt='path-exclude=/usr/share/locale/*' --format=tar bookworm)
tarball=$out/debian12-systemd.tar
key="${debstrap[*]} $(cat "$out/sources.list")"
if [ ! -s "$tarball" ] || [ "$(cat "$tarball.key" 2>/dev/null)" != "$key" ]; then
  say "mmdebstrap: Debian 12 with $packages"
  rm -f "$tarball" "$tarball.key"
  "${debstrap[@]}" "$tarball.part" "$out/sources.list" >"$out/mmdebstrap.log" 2>&1 ||
    { tail -n 20 "$out/mmdebstrap.log"; echo "make-debian-root: mmdebstrap failed" >&2; exit 1; }
  mv "$tarball.part" "$tarball"
  echo "$key" >"$tarball.key"
  say "mmdebstrap done"
fi

# ---- the guest's root ----
root=$out/debian-root.d
rm -rf "$root"
mkdir -p "$root"
tar -C "$root" -xf "$tarball"
etc=$root/etc/systemd/system

# A system that has booted before (no first-boot questions), no network,
# nothing started on a timer.
tr -d - </proc/sys/kernel/random/uuid >"$root/etc/machine-id"
echo romwrite-guest >"$root/etc/hostname"
printf '127.0.0.1 localhost romwrite-guest\n' >"$root/etc/hosts"
ln -sfn /lib/systemd/system/multi-user.target "$etc/default.target"
rm -f "$etc"/timers.target.wants/*
for unit in serial-getty@ttyS0.service proc-sys-fs-binfmt_misc.automount; do
  ln -sfn /dev/null "$etc/$unit"
done
# Nothing written to the disk while the scenarios run: the EEPROM files in
# /tmp and the journal in memory, as in the busybox guest. The emulated
# CPU's time for the disk's writes is time the gadget is not run.
echo 'tmpfs /tmp tmpfs nosuid,nodev,mode=1777 0 0' >"$root/etc/fstab"
mkdir -p "$root/etc/systemd/journald.conf.d"
printf '[Journal]\nStorage=volatile\n' >"$root/etc/systemd/journald.conf.d/volatile.conf"

# The seat's user, not in plugdev, logged in on tty1; a second user who has
# no session.
chroot "$root" useradd --create-home --uid 1000 --shell /bin/bash tester
chroot "$root" useradd --create-home --uid 1001 --shell /bin/bash other
install -D -m 644 "$systemd/units/autologin.conf" "$etc/getty@tty1.service.d/autologin.conf"
printf '%s\n' '# The console login runs the scenarios'"'"' jobs in its session.' \
  '[ "$(tty)" = /dev/tty1 ] && exec /opt/romwrite/guest/seat-agent' >"$root/home/tester/.bash_profile"
chroot "$root" chown tester:tester /home/tester/.bash_profile
install -D -m 644 "$systemd/units/seat.tmpfiles" "$root/etc/tmpfiles.d/romwrite-seat.conf"

# A suspend only leaves a mark; the scenarios' runner starts with the system.
install -D -m 644 "$systemd/units/suspend-marker.conf" "$etc/systemd-suspend.service.d/marker.conf"
install -m 644 "$systemd/units/romwrite-guest.service" "$etc/"
ln -sfn ../romwrite-guest.service "$etc/multi-user.target.wants/romwrite-guest.service"

# The programs where `cmake --install` puts them, with any library they load
# that Debian's packages above do not bring; the rule where a user puts it.
for program in "$@"; do
  install -D -m 755 "$program" "$root/usr/local/bin/$(basename "$program")"
  for lib in $(ldd "$program" | sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p'); do
    [ -e "$root$lib" ] || [ -e "$root/usr$lib" ] || install -D -m 644 "$(readlink -f "$lib")" "$root$lib"
  done
done
install -D -m 644 "$rule" "$root/etc/udev/rules.d/$(basename "$rule")"

# The scenarios and their helpers.
g=$root/opt/romwrite/guest
mkdir -p "$g"
install -m 755 "$systemd/run-scenarios" "$systemd/seat-agent" "$g/"
install -m 644 "$guest/lib.sh" "$systemd/seat.sh" "$g/"
cp -a "$systemd/scenarios" "$g/"

# Debian's kernel modules for the USB stack, the disk and ext4, nothing more.
modules() {
  local base=$1
  shift
  for m in "$@"; do
    modprobe -d "$kernel" -S "$kver" --show-depends "$m" | awk '$1 == "insmod" {print $2}'
  done | sort -u | while read -r ko; do
    install -D -m 644 "$ko" "$base/lib/modules/$kver/${ko#"$kernel/lib/modules/$kver/"}"
  done
  cp "$kernel/lib/modules/$kver"/modules.{order,builtin,builtin.modinfo} "$base/lib/modules/$kver/"
  depmod -b "$base" "$kver"
}
rm -rf "$root/usr/lib/modules"
modules "$root" dummy_hcd gadgetfs vhci-hcd virtio_pci virtio_blk ext4

size=$(($(du -sm "$root" | cut -f1) + 256))
rm -f "$out/debian.img"
mke2fs -q -F -t ext4 -L romwrite-guest -d "$root" "$out/debian.img.part" "${size}M"
mv "$out/debian.img.part" "$out/debian.img"
rm -rf "$root"
say "disk image debian.img, ${size} MB"

# ---- the initramfs ----
initrd=$out/debian-initrd.d
rm -rf "$initrd"
mkdir -p "$initrd"/{bin,sbin,proc,sys,dev,newroot}
install -m 755 "$(command -v busybox)" "$initrd/bin/busybox"
for applet in sh mount umount modprobe sleep mkdir switch_root poweroff echo; do
  ln -s busybox "$initrd/bin/$applet"
done
ln -s ../bin/modprobe "$initrd/sbin/modprobe"
install -m 755 "$systemd/initrd-init" "$initrd/init"
modules "$initrd" virtio_pci virtio_blk ext4
(cd "$initrd" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$out/debian-initrd.cpio.part"
mv "$out/debian-initrd.cpio.part" "$out/debian-initrd.cpio"
rm -rf "$initrd"
say "initramfs debian-initrd.cpio"
