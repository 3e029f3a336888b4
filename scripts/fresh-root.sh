#!/usr/bin/env bash
# A fresh Debian 12 machine as a new user has it, for the README's two
# commands: a minimal root (mmdebstrap, from the mirror apt on this machine
# uses) with sudo and nothing else, an ordinary user "user" (uid 1000) who
# may use sudo, no package lists, and a copy of the source tree in
# ~user/romwrite. Run as root:
#   fresh-root.sh [options] TARBALL -- COMMAND...
# runs COMMAND there as that user, in the tree, with the environment of a
# login and no locale (LANG unset), and no standard input. The root is
# unpacked from TARBALL (made first when it is missing) on a file system in
# memory, in a mount namespace of its own: it is gone when COMMAND ends.
#   --build DIR        a build folder of this tree, copied to its place in
#                      the root's tree, so that COMMAND finds it up to date
#                      instead of building again (the tree is then also
#                      reached at this machine's path, which the build names)
#   --apt-cache DIR    apt takes the packages it downloads from DIR (and
#                      leaves new ones there): the same files as from the
#                      mirror, each checked against the lists; without it,
#                      apt's cache is empty
#   --env NAME=VALUE   also in COMMAND's environment (LANG=de_DE.UTF-8)
set -euo pipefail
usage() { echo "usage: fresh-root.sh [--build DIR] [--apt-cache DIR] [--env NAME=VALUE]... TARBALL -- COMMAND..." >&2; exit 64; }
[ "$(id -u)" -eq 0 ] || { echo "fresh-root.sh: needs root (mmdebstrap, chroot, mounts)" >&2; exit 77; }
# Everything in a mount namespace of its own.
if [ -z "${FRESH_ROOT_NAMESPACE:-}" ]; then
  exec unshare --mount --propagation private env FRESH_ROOT_NAMESPACE=1 bash "$0" "$@"
fi
src=$(cd "$(dirname "$0")/.." && pwd)
build="" cache="" extra=()
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$(cd "${2:?}" && pwd); shift 2 ;;
    --apt-cache) cache=$(cd "${2:?}" && pwd); shift 2 ;;
    --env) extra+=("${2:?}"); shift 2 ;;
    --) shift; break ;;
    -*) usage ;;
    *) [ -z "${tarball:-}" ] || usage; tarball=$1; shift ;;
  esac
done
[ -n "${tarball:-}" ] && [ $# -gt 0 ] || usage

if [ ! -s "$tarball" ]; then
  mkdir -p "$(dirname "$tarball")"
  # The Debian suites apt on this machine is configured with.
  apt-get indextargets --format '$(SITE) $(RELEASE) $(COMPONENT)' \
      'Created-By: Packages' "Architecture: $(dpkg --print-architecture)" |
    awk '$2 ~ /^bookworm/ { print "deb", $1, $2, $3 }' | sort -u >"$tarball.sources"
  [ -s "$tarball.sources" ] || { echo "fresh-root.sh: apt here names no Debian 12 mirror" >&2; exit 1; }
  mmdebstrap --quiet --variant=minbase --include=sudo --format=tar bookworm "$tarball.part" \
    "$tarball.sources"
  mv "$tarball.part" "$tarball"
fi

root=$(mktemp -d /tmp/fresh-root.XXXXXX)
trap 'rmdir "$root" 2>/dev/null || true' EXIT
mount -t tmpfs -o size=16g,mode=755 tmpfs "$root"
tar -C "$root" -xf "$tarball"
rm -rf "$root"/var/lib/apt/lists/* "$root"/var/cache/apt/archives/*.deb
cp /etc/resolv.conf "$root/etc/resolv.conf"
printf '127.0.0.1 localhost %s\n::1 localhost\n' "$(hostname)" >"$root/etc/hosts"
ln -sf pts/ptmx "$root/dev/ptmx"
chroot "$root" useradd --uid 1000 --create-home --shell /bin/bash user
echo 'user ALL=(ALL) NOPASSWD: ALL' >"$root/etc/sudoers.d/user"
chmod 440 "$root/etc/sudoers.d/user"

# The tree as committed (and what is not ignored), as a clone has it.
tree=$root/home/user/romwrite
mkdir -p "$tree"
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$src" ls-files -z --cached --others --exclude-standard |
    tar -C "$src" --null -T - --ignore-failed-read -cf - 2>/dev/null
else
  tar -C "$src" --exclude='./build*' --exclude=./.git -cf - .
fi | tar -C "$tree" -xf -
dir=/home/user/romwrite
if [ -n "$build" ]; then
  case $build in
    "$src"/*) copy=$tree/${build#"$src"/} ;;
    *) copy=$root$build ;;
  esac
  mkdir -p "$copy"
  cp -a "$build/." "$copy/"
  # A build folder names its source tree by its full path.
  mkdir -p "$root$src"
  mount --bind "$tree" "$root$src"
  dir=$src
fi
chown -R 1000:1000 "$root/home/user" ${copy:+"$copy"}
[ -z "$cache" ] || mount --bind "$cache" "$root/var/cache/apt/archives"

mount -t tmpfs tmpfs "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
mount --rbind /sys "$root/sys"
code=0
unshare --pid --fork --mount-proc="$root/proc" \
  chroot --userspec=1000:1000 --groups=1000 "$root" /usr/bin/env -i \
    HOME=/home/user USER=user LOGNAME=user SHELL=/bin/bash \
    PATH=/usr/local/bin:/usr/bin:/bin:/usr/games "${extra[@]}" \
    /bin/bash -c 'cd "$0" && exec "$@"' "$dir" "$@" </dev/null || code=$?
umount -R "$root" 2>/dev/null || umount -l "$root"
exit "$code"
