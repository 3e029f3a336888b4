#!/bin/sh
# The programs alone in Release with -Werror (the project's warnings on).
#   release_warnings.sh SOURCE BUILD_DIR CXX CC
set -eu
src=$1 build=$2
# As scripts/demo.sh builds them (Ninja, a unity build).
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCMAKE_UNITY_BUILD=ON \
  -DCMAKE_CXX_COMPILER="$3" -DCMAKE_C_COMPILER="$4" \
  -DCMAKE_CXX_FLAGS=-Werror -DCMAKE_C_FLAGS=-Werror >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
# A test's share of the machine: the other tests run meanwhile.
jobs=$(( $(nproc) / 4 )); [ "$jobs" -ge 1 ] || jobs=1
if ! cmake --build "$build" -j"$jobs" >"$build.log" 2>&1; then
  grep -E -B2 -A8 'error|warning' "$build.log" | head -80
  echo "FAIL: the Release build of the programs is not free of warnings (above)"
  exit 1
fi
echo "the programs build in Release with -Werror"
