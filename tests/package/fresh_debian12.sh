#!/usr/bin/env bash
# What the README promises a user, on Debian 12 roots that have never seen
# the project (mmdebstrap, from the mirror apt on this machine uses):
#  - a build root runs the README's build-from-source lines and its package
#    lines (read from the README between its package-test markers) on a copy
#    of the source, as an ordinary user with sudo;
#  - a second, fresh root installs that .deb with the README's install line,
#    runs the programs, reads the manual pages, runs the maintainer scripts
#    with udev absent and present, purges the package and looks for leftovers;
#  - lintian checks the package here.
# ROMWRITE_SOURCE (the source tree), PACKAGE_TEST_DIR (work and cache folder,
# in the build tree) and ROMWRITE_VERSION (project(VERSION)) come from CTest.
set -euo pipefail

src=${ROMWRITE_SOURCE:?}
work=${PACKAGE_TEST_DIR:?}
version=${ROMWRITE_VERSION:?}
here=$(cd "$(dirname "$0")" && pwd)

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
  run "$1" root online <<'EOF'
echo 'debconf debconf/frontend select Noninteractive' | debconf-set-selections
useradd --uid 1000 --create-home --shell /bin/bash builder
apt-get update -qq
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

# ---- the build root: the README's build-from-source and package lines ----

step "build root"
new_root build
mkdir -p "$roots/build/home/builder/romwrite"
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$src" ls-files -z --cached --others --exclude-standard |
    tar -C "$src" --null -T - --ignore-failed-read -cf - 2>/dev/null
else
  tar -C "$src" --exclude='./build*' --exclude=./.git -cf - .
fi | tar -C "$roots/build/home/builder/romwrite" -xf -
cp "$here/dialog_probe.cpp" "$roots/build/tmp/"
chown -R 1000:1000 "$roots/build/home/builder"

step "README: build from source"
{ echo "cd ~/romwrite; PS4='+ [\$SECONDS s] '; set -x"; readme_block build; } | run build builder online \
  >"$out/build.log" 2>&1 || { tail -40 "$out/build.log"; fail "the README's build lines"; }
for program in romwrite/romwrite romwrite-cli/romwrite-cli virtual-scope/virtual-scope \
               virtual-scope/make-sample-image scope-gadget/scope-gadget; do
  [ -x "$roots/build/home/builder/romwrite/build-package/tools/$program" ] ||
    fail "the README's build lines did not build tools/$program"
done

step "README: the package"
{ echo "cd ~/romwrite; PS4='+ [\$SECONDS s] '; set -x"; readme_block package; } | run build builder online \
  >"$out/package.log" 2>&1 || { tail -40 "$out/package.log"; fail "the README's package lines"; }
# The package is made from the build above: nothing is compiled twice.
! grep -E 'Building C(XX)? object' "$out/package.log" ||
  fail "scripts/package.sh compiled again what the README's build lines had built"
deb_name=romwrite_${version}_$(dpkg --print-architecture).deb
deb=$roots/build/home/builder/romwrite/build-package/$deb_name
[ -f "$deb" ] || fail "no build-package/$deb_name: $(ls "$roots/build/home/builder/romwrite/build-package")"
cp "$deb" "$out/"
deb=$out/$deb_name

# Test-only tools, made where the compiler is: a sample image and the probe
# that reports the window's message boxes.
run build builder offline <<'EOF'
~/romwrite/build-package/tools/virtual-scope/make-sample-image /tmp/sample.iic
g++ -std=c++17 -O1 -shared -fPIC -o /tmp/dialog_probe.so /tmp/dialog_probe.cpp \
  $(pkg-config --cflags --libs Qt6Widgets)
EOF
cp "$roots/build/tmp/sample.iic" "$roots/build/tmp/dialog_probe.so" "$out/"
rm -rf "$roots/build"

# ---- the package: contents, dependencies, lintian ----

step "package contents and lintian"
expected="./usr/bin/romwrite
./usr/bin/romwrite-cli
./usr/bin/scope-gadget
./usr/bin/virtual-scope
./usr/lib/udev/rules.d/60-romwrite.rules
./usr/share/applications/romwrite.desktop
./usr/share/doc/romwrite/README.md
./usr/share/doc/romwrite/changelog.gz
./usr/share/doc/romwrite/copyright
./usr/share/icons/hicolor/scalable/apps/romwrite.svg
./usr/share/man/man1/romwrite-cli.1.gz
./usr/share/man/man1/romwrite.1.gz
./usr/share/man/man1/scope-gadget.1.gz
./usr/share/man/man1/virtual-scope.1.gz"
files=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort)
[ "$files" = "$expected" ] || fail "package files differ: $(diff <(echo "$expected") <(echo "$files"))"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libqt6gui6 libqt6widgets6 libusb-1.0-0; do
  [[ ", $depends," == *", $lib ("* ]] || fail "Depends lacks $lib (dpkg-shlibdeps): $depends"
done
lint=0
lintian --fail-on error,warning "$deb" >"$out/lintian.txt" 2>&1 || lint=$?
grep -v 'running with root privileges' "$out/lintian.txt" || true
[ "$lint" -eq 0 ] || fail "lintian: errors or warnings (above)"
# The programs carry Debian's hardening (lintian says so only as information).
lintian --display-info "$deb" 2>&1 | grep 'hardening-' && fail "lintian: programs built without hardening (above)"

# ---- a fresh root: the README's install line, the programs, removal ----

step "fresh root: the README's install line"
new_root fresh
fresh=$roots/fresh
# udev cannot run in a chroot: a stand-in records the maintainer scripts'
# calls and answers --ping as a running udev would only while
# /run/udev-stand-in exists. It is in /usr/sbin, on the PATH apt gives dpkg.
[ ! -e "$fresh/usr/sbin/udevadm" ] && [ ! -e "$fresh/usr/bin/udevadm" ] ||
  fail "the fresh root has a udevadm of its own"
cat >"$fresh/usr/sbin/udevadm" <<'EOF'
#!/bin/sh
echo "$*" >>/var/log/udevadm-calls
[ "$1 $2" != "control --ping" ] || [ -e /run/udev-stand-in ]
EOF
chmod 755 "$fresh/usr/sbin/udevadm"
mkdir -p "$fresh/home/builder/romwrite/build-package"
cp "$deb" "$fresh/home/builder/romwrite/build-package/"
chown -R 1000:1000 "$fresh/home/builder/romwrite"
{ echo "cd ~/romwrite; PS4='+ [\$SECONDS s] '; set -x"; readme_block install; } | run fresh builder online \
  >"$out/install.log" 2>&1 || { tail -40 "$out/install.log"; fail "the README's install line"; }
[ "$(cat "$fresh/var/log/udevadm-calls" 2>&1)" = "control --ping" ] ||
  fail "postinst without udev: not just a ping: $(cat "$fresh/var/log/udevadm-calls" 2>&1)"

step "fresh root: the installed programs"
# Test-only tools after the package: man, and the probe.
run fresh root online <<'EOF' >"$out/tools.log" 2>&1 || { tail "$out/tools.log"; fail "man-db"; }
apt-get install -qq --no-install-recommends man-db
EOF
cp "$out/sample.iic" "$out/dialog_probe.so" "$fresh/tmp/"
run fresh builder offline <<EOF >"$out/run.log" 2>&1 || { cat "$out/run.log"; fail "the installed programs"; }
fail() { echo "FAIL: \$*" >&2; exit 1; }
cd /tmp
[ "\$(romwrite-cli --version)" = "romwrite-cli $version" ] || fail "romwrite-cli --version"
[ "\$(romwrite-cli -V)" = "romwrite-cli $version" ] || fail "romwrite-cli -V"
[ "\$(virtual-scope --version)" = "virtual-scope $version" ] || fail "virtual-scope --version"
[ "\$(scope-gadget --version)" = "scope-gadget $version" ] || fail "scope-gadget --version"

romwrite-cli --info sample.iic >info.out || fail "romwrite-cli --info: exit \$?"
grep -qx 'update: accepted' info.out || fail "romwrite-cli --info: \$(cat info.out)"

# No oscilloscope here: the list (stdout) is empty, and stderr says so.
romwrite-cli --list >list.out 2>list.err || fail "romwrite-cli --list: exit \$?"
[ ! -s list.out ] || fail "romwrite-cli --list printed: \$(cat list.out)"
[ "\$(cat list.err)" = "No oscilloscope found." ] || fail "romwrite-cli --list: \$(cat list.err)"

# The window on the offscreen platform: the probe reports each message box as
# Qt shows it and presses OK. The reminder comes first; then, without an
# oscilloscope, "USB initialize Failed", and the program ends.
code=0
QT_QPA_PLATFORM=offscreen ROMWRITE_PROBE_LOG=/tmp/boxes LD_PRELOAD=/tmp/dialog_probe.so \
  timeout 60 romwrite >romwrite.log 2>&1 || code=\$?
[ -s /tmp/boxes ] || fail "romwrite showed no message (exit \$code): \$(cat romwrite.log)"
echo "romwrite's message boxes:"; cat /tmp/boxes
sed -n 1p /tmp/boxes | grep -q '^romwrite|Please check if you performed tq.exe/tz.exe before\.' ||
  fail "romwrite's first message is not the reminder"
sed -n 2p /tmp/boxes | grep -qx 'ERROR|USB initialize Failed\\\\n' ||
  fail "romwrite's second message is not the USB failure"
[ "\$code" -eq 0 ] || fail "romwrite ended with \$code"
# The desktop platform too has every library it needs.
! ldd /usr/lib/*/qt6/plugins/platforms/libqxcb.so | grep 'not found' || fail "the xcb platform"

for page in romwrite romwrite-cli virtual-scope scope-gadget; do
  [ "\$(man -w \$page)" = /usr/share/man/man1/\$page.1.gz ] || fail "man -w \$page"
  MANWIDTH=80 man --warnings -l /usr/share/man/man1/\$page.1.gz >page.txt 2>page.err
  [ ! -s page.err ] || fail "man \$page: \$(cat page.err)"
  grep -q "romwrite $version" page.txt || fail "man \$page does not name version $version"
done
EOF
cat "$out/run.log"

step "fresh root: maintainer scripts and removal"
run fresh root offline <<'EOF' >"$out/remove.log" 2>&1 || { cat "$out/remove.log"; fail "removal"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
want="control --ping
control --reload-rules
trigger --action=change --subsystem-match=usb --attr-match=idVendor=0da8"
touch /run/udev-stand-in
: >/var/log/udevadm-calls
/var/lib/dpkg/info/romwrite.postinst configure
[ "$(cat /var/log/udevadm-calls)" = "$want" ] ||
  fail "postinst with udev: $(cat /var/log/udevadm-calls)"

dpkg-query -L romwrite >/tmp/owned
: >/var/log/udevadm-calls
apt-get purge -qq romwrite
[ "$(cat /var/log/udevadm-calls)" = "$want" ] ||
  fail "postrm with udev: $(cat /var/log/udevadm-calls)"
! dpkg-query -W romwrite 2>/dev/null || fail "romwrite still known to dpkg"
while read -r path; do
  [ -e "$path" ] || [ -L "$path" ] || continue
  [ -d "$path" ] && dpkg-query -S "$path" >/dev/null 2>&1 && continue
  fail "left after purge: $path"
done </tmp/owned
EOF
step "done in $((SECONDS - start)) s"
