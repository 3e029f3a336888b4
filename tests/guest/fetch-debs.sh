#!/usr/bin/env bash
# Fetches the Debian packages the guest is made of and unpacks each into
# DIR/NAME with dpkg -x; nothing is installed on this machine. A package
# already unpacked is not fetched again. The kernel's metapackage
# (linux-image-amd64) is resolved to the versioned package it stands for,
# and its kernel is also kept uncompressed (DIR/vmlinux) so that QEMU boots
# it directly, without an emulated CPU spending seconds on decompression.
# Usage: fetch-debs.sh DIR PACKAGE...
set -euo pipefail
# depmod are in sbin, which an ordinary user's PATH lacks
PATH=$PATH:/usr/sbin:/sbin
dir=$1
shift
mkdir -p "$dir/debs"

resolve() {
  if [ "$1" = linux-image-amd64 ]; then
    apt-cache depends "$1" 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n1
  else
    echo "$1"
  fi
}

download() {
  rm -f "$dir/debs/${1}_"*.deb
  (cd "$dir/debs" && apt-get download -q "$1" 2>&1 | grep -v '^W: Download is performed unsandboxed' >&2) || true
  ls "$dir/debs/${1}_"*.deb 2>/dev/null | head -n1
}

updated=""
for name in "$@"; do
  stamp=$dir/$name.unpacked
  [ -f "$stamp" ] && continue
  real=$(resolve "$name")
  deb=""
  [ -n "$real" ] && deb=$(download "$real")
  # Package lists older than the mirror name versions it no longer has.
  if [ -z "$deb" ] && [ -z "$updated" ] && [ "$(id -u)" -eq 0 ]; then
    apt-get update -q >/dev/null
    updated=yes
    real=$(resolve "$name")
    [ -n "$real" ] && deb=$(download "$real")
  fi
  if [ -z "$deb" ]; then
    echo "fetch-debs: could not download ${real:-$name} (apt-get update, then apt-get download ${real:-$name})" >&2
    exit 1
  fi
  rm -rf "$dir/$name"
  dpkg -x "$deb" "$dir/$name"
  if [ "$name" = linux-image-amd64 ]; then
    vmlinuz=$(ls "$dir/$name"/boot/vmlinuz-* | head -n1)
    # The compressed kernel is the setup code, a decompressor and one xz stream.
    offset=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$vmlinuz" | head -n1 | cut -d: -f1 || true)
    if [ -z "$offset" ]; then
      echo "fetch-debs: $vmlinuz holds no xz stream" >&2
      exit 1
    fi
    tail -c +$((offset + 1)) "$vmlinuz" | xz -dc >"$dir/vmlinux" 2>/dev/null || true
    if [ "$(head -c4 "$dir/vmlinux" | od -An -tx1 | tr -d ' ')" != 7f454c46 ]; then
      echo "fetch-debs: no kernel found inside $vmlinuz" >&2
      exit 1
    fi
    kver=$(basename "$dir/$name"/lib/modules/*)
    depmod -b "$dir/$name" "$kver"
  fi
  echo "$real" >"$stamp"
done
