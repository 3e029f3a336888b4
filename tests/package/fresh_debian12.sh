#!/usr/bin/env bash
# The Debian way, as the README tells a user, on Debian 12 roots that have
# never seen the project (mmdebstrap, from the mirror apt on this machine
# uses):
#  - a build root runs the README's build lines (read from the README between
#    its package-test markers) on a copy of the source tree, as an ordinary
#    user with sudo: the Build-Depends of debian/control, then
#    dpkg-buildpackage, which makes the source package and the .debs;
#  - lintian --pedantic checks the .dsc, the .changes and every .deb here;
#  - a second, fresh root installs the .debs with the README's install line;
#    autopkgtest runs the package's tests there (chroot), then the
#    maintainer scripts run with udev absent and present, and the packages
#    are purged and looked for leftovers.
# ROMWRITE_SOURCE (the source tree), PACKAGE_TEST_DIR (work and cache folder,
# in the build tree) and ROMWRITE_VERSION (project(VERSION)) come from CTest.
set -euo pipefail

src=${ROMWRITE_SOURCE:?}
work=${PACKAGE_TEST_DIR:?}
version=${ROMWRITE_VERSION:?}

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root (mmdebstrap, chroot, mount namespaces)"
  exit 77
fi
# The roots live on a tmpfs in a mount namespace of the test's own: they go
# away with it however the test ends, and unpacking some 500 packages is not
# held up by the disk.
if [ -z "${PACKAGE_TEST_NAMESPACE:-}" ]; then
  exec unshare --mount --propagation private env PACKAGE_TEST_NAMESPACE=1 bash "$0" "$@"
fi

start=$SECONDS
step() { printf '== %s (%ds)\n' "$*" $((SECONDS - start)); }
fail() { echo "FAIL: $*" >&2; exit 1; }

# Both roots are the same suite from the same mirror: they share apt's lists
# and its downloaded archives (each checked against the lists), so the
# second root downloads nothing the first one had.
cache=$work/cache          # kept between runs: the root tarball, apt's lists and archives
roots=$work/roots          # made anew each run
out=$work/out
mkdir -p "$cache/archives/partial" "$cache/lists/partial" "$out"
rm -rf "$roots" "$out"/*
mkdir -p "$roots"
mount -t tmpfs -o size=12g,mode=755 tmpfs "$roots"

# ---- the base root: minimal Debian 12 with sudo, from the host's mirror ----

tarball=$cache/debian12-minbase.tar
if [ ! -s "$tarball" ]; then
  step "mmdebstrap: a minimal Debian 12 root"
  # The Debian suites apt on this machine is configured with (third-party
  # sources left out).
  apt-get indextargets --format '$(SITE) $(RELEASE) $(COMPONENT)' \
      'Created-By: Packages' "Architecture: $(dpkg --print-architecture)" |
    awk '$2 ~ /^bookworm/ { print "deb", $1, $2, $3 }' | sort -u >"$cache/sources.list"
  [ -s "$cache/sources.list" ] || fail "apt on this machine names no Debian 12 mirror"
  mmdebstrap --variant=minbase --include=sudo --format=tar bookworm "$tarball.part" \
    "$cache/sources.list" >"$work/mmdebstrap.log" 2>&1 ||
    { tail -20 "$work/mmdebstrap.log"; fail "mmdebstrap"; }
  mv "$tarball.part" "$tarball"
fi

# A root from the tarball, with an ordinary user "builder" (uid 1000) who may
# use sudo, as on a desktop install. apt answers yes and debconf asks nothing:
# they stand in for the user at the keyboard. dpkg skips its fsyncs: the root
# is thrown away, and unpacking is most of the test's time.
new_root() {
  local root=$roots/$1
  mkdir -p "$root"
  tar -C "$root" -xf "$tarball"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  ln -sf pts/ptmx "$root/dev/ptmx"
  printf '127.0.0.1 localhost %s\n' "$(hostname)" >"$root/etc/hosts"
  echo 'APT::Get::Assume-Yes "true";' >"$root/etc/apt/apt.conf.d/90assume-yes"
  echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/unsafe-io"
  echo 'builder ALL=(ALL) NOPASSWD: ALL' >"$root/etc/sudoers.d/builder"
  chmod 440 "$root/etc/sudoers.d/builder"
  run "$1" root offline <<'EOF'
echo 'debconf debconf/frontend select Noninteractive' | debconf-set-selections
# No whatis database after each install (man finds the pages without it).
echo 'man-db man-db/auto-update boolean false' | debconf-set-selections
useradd --uid 1000 --create-home --shell /bin/bash builder
EOF
}

# Runs a bash script (stdin) in a root as root or builder, in namespaces of
# its own: its mounts (proc, apt's caches) go away with it, and "offline"
# gives it a network namespace without any other machine or server.
run() {
  local name=$1 user=$2 net=$3 root=$roots/$1
  local uid=0 home=/root
  [ "$user" = builder ] && { uid=1000; home=/home/builder; }
  cat >"$root/tmp/step.sh"
  local flags=(--mount --pid --fork --mount-proc="$root/proc")
  [ "$net" = offline ] && flags+=(--net)
  unshare "${flags[@]}" bash -c '
    set -e
    root=$1 cache=$2 uid=$3 home=$4
    mount --bind "$cache/archives" "$root/var/cache/apt/archives"
    mount --bind "$cache/lists" "$root/var/lib/apt/lists"
    mount -t tmpfs tmpfs "$root/dev/shm"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
    exec chroot --userspec="$uid:$uid" --groups="$uid" "$root" /usr/bin/env -i \
      HOME="$home" LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      /bin/bash -euo pipefail /tmp/step.sh </dev/null
  ' _ "$root" "$cache" "$uid" "$home"
}

# The shell lines of the README's block "<!-- package-test: NAME -->".
readme_block() {
  local lines
  lines=$(awk -v name="$1" '
    $0 == "<!-- package-test: " name " -->" { inside = 1; next }
    inside && $0 == "<!-- /package-test -->" { exit }
    inside && !/^```/ { print }' "$src/README.md")
  [ -n "$lines" ] || fail "README.md has no package-test block \"$1\""
  printf '%s\n' "$lines"
}

# ---- the build root: the README's build lines ----

step "build root"
# apt's lists, once for both roots (they share them), as a machine has them.
new_root build
run build root online <<<'apt-get update -qq'
# The second root is made while the first one builds.
new_root fresh >"$out/fresh-root.log" 2>&1 &
fresh_root=$!
build=$roots/build
mkdir -p "$build/home/builder/romwrite"
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$src" ls-files -z --cached --others --exclude-standard |
    tar -C "$src" --null -T - --ignore-failed-read -cf - 2>/dev/null
else
  tar -C "$src" --exclude='./build*' --exclude='./obj-*' --exclude=./.git -cf - .
fi | tar -C "$build/home/builder/romwrite" -xf -
chown -R 1000:1000 "$build/home/builder"

step "README: build the packages"
{ echo "cd ~/romwrite; PS4='+ [\$SECONDS s] '; set -x"; readme_block build; } | run build builder online \
  >"$out/build.log" 2>&1 || { tail -40 "$out/build.log"; fail "the README's build lines"; }
grep -E '^\+ \[[0-9]+ s\]' "$out/build.log" | sed 's/^/  /'
arch=$(dpkg --print-architecture)
debs="romwrite_${version}_$arch.deb romwrite-cli_${version}_$arch.deb romwrite-simulators_${version}_$arch.deb"
for file in "romwrite_$version.dsc" "romwrite_$version.tar.xz" "romwrite_${version}_$arch.changes" \
            "romwrite_${version}_$arch.buildinfo" $debs; do
  [ -f "$build/home/builder/$file" ] || fail "dpkg-buildpackage made no $file: $(ls "$build/home/builder")"
done
# The source package is the whole tree as committed: debian/source/options
# leaves out build folders only, and dpkg-source the version control's files.
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  missing=$(comm -13 <(tar -tJf "$build/home/builder/romwrite_$version.tar.xz" | sed 's|^[^/]*/||' | sort) \
                     <(git -C "$src" ls-files | grep -Ev '(^|/)\.git(ignore|attributes)$' | sort))
  [ -z "$missing" ] || fail "the source package lacks: $missing"
fi
# The hardening came from dpkg-buildflags alone: the project's own flags
# stayed off, so each is on the link line once.
link=$(grep -E -- ' -o romwrite-cli ' "$out/build.log" | head -1)
for flag in -fstack-protector-strong -D_FORTIFY_SOURCE=2 -Wl,-z,relro -Wl,-z,now; do
  [ "$(grep -o -- " $flag " <<<"$link " | wc -l)" -eq 1 ] || fail "romwrite-cli is not linked with $flag once: $link"
done
cp "$build/home/builder/romwrite_$version".{dsc,tar.xz} "$build/home/builder/romwrite_${version}_$arch".{changes,buildinfo} \
   "$build/home/builder/"*.deb "$out/"
rm -rf "$build"

# ---- the packages: contents, dependencies, lintian ----

step "package contents"
contents() { dpkg-deb --fsys-tarfile "$out/${1}_${version}_$arch.deb" | tar -t | grep -v '/$' | sort; }
want_cli="./lib/udev/rules.d/60-romwrite.rules
./usr/bin/romwrite-cli
./usr/share/bash-completion/completions/romwrite-cli
./usr/share/doc/romwrite-cli/README.md.gz
./usr/share/doc/romwrite-cli/changelog.gz
./usr/share/doc/romwrite-cli/copyright
./usr/share/man/man1/romwrite-cli.1.gz
./usr/share/metainfo/org.example.romwrite.cli.metainfo.xml"
want_window="./usr/bin/romwrite
./usr/share/applications/romwrite.desktop
./usr/share/doc/romwrite
./usr/share/icons/hicolor/scalable/apps/romwrite.svg
./usr/share/man/man1/romwrite.1.gz
./usr/share/metainfo/org.example.romwrite.metainfo.xml"
want_simulators="./usr/bin/make-sample-image
./usr/bin/scope-gadget
./usr/bin/virtual-scope
./usr/share/doc/romwrite-simulators/changelog.gz
./usr/share/doc/romwrite-simulators/copyright
./usr/share/man/man1/make-sample-image.1.gz
./usr/share/man/man1/scope-gadget.1.gz
./usr/share/man/man1/virtual-scope.1.gz"
for package in romwrite-cli romwrite romwrite-simulators; do
  case $package in
    romwrite-cli) want=$want_cli ;;
    romwrite) want=$want_window ;;
    romwrite-simulators) want=$want_simulators ;;
  esac
  got=$(contents "$package")
  [ "$got" = "$want" ] ||
    fail "$package's files differ (< expected, > package): $(diff <(echo "$want") <(echo "$got"))"
done
# Qt for the window alone: the command line and the simulators run without it.
depends() { dpkg-deb -f "$out/${1}_${version}_$arch.deb" Depends; }
while IFS='|' read -r package dependency; do
  [[ ", $(depends "$package")," == *", $dependency"[\ ,]* ]] ||
    fail "$package does not depend on $dependency: $(depends "$package")"
done <<EOF
romwrite-cli|libusb-1.0-0
romwrite|libqt6widgets6
romwrite|libqt6gui6
romwrite|romwrite-cli (= $version)
romwrite-simulators|libstdc++6
EOF
for package in romwrite-cli romwrite-simulators; do
  [[ $(depends $package) != *libqt6* ]] || fail "$package depends on Qt: $(depends $package)"
done

# Every override says why, in the comment above it.
for file in $(cd "$src" && ls debian/*lintian-overrides debian/source/lintian-overrides 2>/dev/null); do
  awk -v file="$file" '/^#/ { reason = 1; next } /^$/ { reason = 0; next }
    !reason { print "FAIL: " file ":" NR ": an override without a reason: " $0; bad = 1 }
    END { exit bad }' "$src/$file" || fail "lintian overrides without a reason"
done
# lintian takes a core for half a minute: it runs while the fresh root
# installs, and is waited for after the autopkgtests.
(cd "$out" && lintian --pedantic --display-info --fail-on error,warning,pedantic \
   "romwrite_${version}_$arch.changes" "romwrite_$version.dsc" $debs) >"$out/lintian.txt" 2>&1 &
lintian=$!

# ---- a fresh root: the README's install line, autopkgtest, removal ----

step "fresh root: the README's install line"
wait "$fresh_root" || { cat "$out/fresh-root.log"; fail "the fresh root"; }
fresh=$roots/fresh
# udev cannot run in a chroot: a stand-in records the maintainer scripts'
# calls and answers --ping as a running udev would only while
# /run/udev-stand-in exists. It is in /usr/sbin, on the PATH apt gives dpkg.
for dir in usr/sbin usr/bin bin sbin; do
  [ ! -e "$fresh/$dir/udevadm" ] || fail "the fresh root has a udevadm of its own"
done
cat >"$fresh/usr/sbin/udevadm" <<'EOF'
#!/bin/sh
echo "$*" >>/var/log/udevadm-calls
[ "$1 $2" != "control --ping" ] || [ -e /run/udev-stand-in ]
EOF
chmod 755 "$fresh/usr/sbin/udevadm"
mkdir -p "$fresh/home/builder/romwrite"
for deb in $debs; do cp "$out/$deb" "$fresh/home/builder/"; done
chown -R 1000:1000 "$fresh/home/builder"
{ echo "cd ~/romwrite; PS4='+ [\$SECONDS s] '; set -x"; readme_block install; } | run fresh builder online \
  >"$out/install.log" 2>&1 || { tail -40 "$out/install.log"; fail "the README's install line"; }
[ "$(cat "$fresh/var/log/udevadm-calls" 2>&1)" = "control --ping" ] ||
  fail "postinst without udev: not just a ping: $(cat "$fresh/var/log/udevadm-calls" 2>&1)"
for package in romwrite romwrite-cli romwrite-simulators; do
  [ "$(chroot "$fresh" dpkg-query -W -f '${Status} ${Version}' "$package" 2>&1)" = "install ok installed $version" ] ||
    fail "the README's install line did not install $package $version"
done

step "fresh root: autopkgtest"
# The tests of the packages as installed: --no-built-binaries takes the ones
# the README's line installed; autopkgtest installs each test's other Depends
# with apt, as root, and runs the tests as builder. The mounts are this
# test's (its namespace) and go with it.
mount -t proc proc "$fresh/proc"
mount -t tmpfs tmpfs "$fresh/dev/shm"
mount --bind "$cache/archives" "$fresh/var/cache/apt/archives"
mount --bind "$cache/lists" "$fresh/var/lib/apt/lists"
code=0
autopkgtest --no-built-binaries --user=builder --output-dir="$out/autopkgtest" \
  "$out/romwrite_$version.dsc" -- chroot "$fresh" >"$out/autopkgtest.log" 2>&1 || code=$?
[ -f "$out/autopkgtest/summary" ] && sed 's/^/  autopkgtest: /' "$out/autopkgtest/summary"
[ "$code" -eq 0 ] || { tail -60 "$out/autopkgtest.log"; fail "autopkgtest: exit $code"; }
for test in update-simulated update-virtual-scope window manual-pages bash-completion; do
  grep -Eq "^$test +PASS" "$out/autopkgtest/summary" || fail "autopkgtest: $test did not pass"
done
umount "$fresh/var/lib/apt/lists" "$fresh/var/cache/apt/archives" "$fresh/dev/shm" "$fresh/proc"

step "lintian"
lint=0
wait "$lintian" || lint=$?
grep -v 'running with root privileges' "$out/lintian.txt" | sed 's/^/  lintian: /' || true
[ "$lint" -eq 0 ] || fail "lintian: errors, warnings or pedantic tags (above)"
# The programs carry Debian's hardening (lintian says so only as information).
! grep 'hardening-' "$out/lintian.txt" || fail "lintian: programs built without hardening (above)"

step "fresh root: maintainer scripts and removal"
run fresh root offline <<'EOF' >"$out/remove.log" 2>&1 || { cat "$out/remove.log"; fail "removal"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
want="control --ping
control --reload-rules
trigger --action=change --subsystem-match=usb --attr-match=idVendor=0da8"
touch /run/udev-stand-in
: >/var/log/udevadm-calls
/var/lib/dpkg/info/romwrite-cli.postinst configure
[ "$(cat /var/log/udevadm-calls)" = "$want" ] ||
  fail "postinst with udev: $(cat /var/log/udevadm-calls)"

dpkg-query -L romwrite romwrite-cli romwrite-simulators >/tmp/owned
: >/var/log/udevadm-calls
apt-get purge -qq romwrite romwrite-cli romwrite-simulators
[ "$(cat /var/log/udevadm-calls)" = "$want" ] ||
  fail "postrm with udev: $(cat /var/log/udevadm-calls)"
for package in romwrite romwrite-cli romwrite-simulators; do
  ! dpkg-query -W "$package" 2>/dev/null || fail "$package still known to dpkg"
done
# What dpkg leaves of the packages' folders is shared: a folder that still
# holds something, or that another package owns. A file, a link or any other
# folder would be left over.
while read -r path; do
  [ -e "$path" ] || [ -L "$path" ] || continue
  if [ -d "$path" ]; then   # also /lib and the like, links to folders in /usr
    [ -n "$(ls -A "$path")" ] && continue
    dpkg-query -S "$path" >/dev/null 2>&1 && continue
  fi
  fail "left after purge: $path"
done </tmp/owned
EOF
step "done in $((SECONDS - start)) s"
