#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. A test that cannot
# run here (one that needs root, as an ordinary user) is skipped and says
# why below the summary.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" all
"$top/scripts/build.sh" -DROMWRITE_BENCHMARKS=ON  # the benchmarks are built, so they keep compiling
cd "${BUILD_DIR:-$top/build}"
code=0
ctest --output-on-failure -j"$(nproc)" --timeout 600 || code=$?
# CTest names a skipped test without its reason: the first line of the test's
# own ("SKIP: ..."), or of GoogleTest's after "Skipped".
awk '/^[0-9]+\/[0-9]+ Testing: / { name = $3; next }
     name != "" && /^SKIP: / { print "  skipped: " name ": " substr($0, 7); name = ""; next }
     name != "" && /: Skipped$/ { skipped = 1; next }
     skipped { print "  skipped: " name ": " $0; name = ""; skipped = 0 }
     /^Test (Passed|Failed)/ { name = "" }' Testing/Temporary/LastTest.log
exit "$code"
