#!/usr/bin/env bash
# Builds the Debian package build-package/romwrite_VERSION_amd64.deb: the
# programs in Release without the tests, in build-package/ (or $PACKAGE_DIR),
# then cpack. The README's build-from-source lines use the same folder and
# settings, so after them nothing is compiled again. Needs dpkg-dev and file
# (dpkg-shlibdeps computes the package's dependencies).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${PACKAGE_DIR:-$top/build-package}
for tool in dpkg-shlibdeps file; do
  command -v "$tool" >/dev/null ||
    { echo "package.sh: $tool is missing: sudo apt-get install dpkg-dev file" >&2; exit 1; }
done
cmake -S "$top" -B "$out" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build "$out" -j"$(nproc)"
cpack --config "$out/CPackConfig.cmake" -B "$out"
rm -rf "$out/_CPack_Packages"
