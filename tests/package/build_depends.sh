#!/usr/bin/env bash
# The packages a build needs are written twice, in forms that cannot share a
# file: Build-Depends (debian/control) and the build and window sections of
# scripts/packages.txt (the demo). They name the same packages, apart from
# the package's own tools (debhelper), what dpkg-buildpackage requires of
# every build machine (build-essential: g++, make), and Ninja, which the
# demo builds with and the package does not.
#   build_depends.sh CONTROL PACKAGES_TXT
set -euo pipefail
control=${1:?debian/control} list=${2:?scripts/packages.txt}
build_depends=$(awk '
  /^Build-Depends:/ { inside = 1; sub(/^Build-Depends:/, ""); }
  inside && /^[A-Za-z-]+:/ && !/^Build-Depends:/ { exit }
  inside { print }' "$control" | tr ',' '\n' | sed 's/([^)]*)//; s/^ *//; s/ *$//' | sed '/^$/d' |
  grep -Ev '^(debhelper-compat|dh-sequence-.*)$' | sort)
section=$(awk '/^\[[a-z]+\]$/ { section = $0; next } /^#/ || /^$/ { next } section == "[build]" || section == "[window]"' "$list" |
  grep -Ev '^(g\+\+|make|ninja-build)$' | sort)
[ -n "$build_depends" ] && [ -n "$section" ] || { echo "FAIL: nothing read from $control or $list"; exit 1; }
if [ "$build_depends" != "$section" ]; then
  echo "FAIL: Build-Depends and the build and window sections of packages.txt differ (< control, > packages.txt):"
  diff <(echo "$build_depends") <(echo "$section") || true
  exit 1
fi
echo "Build-Depends and packages.txt [build] and [window] agree: $(echo $build_depends)"
