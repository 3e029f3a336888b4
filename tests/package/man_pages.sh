#!/usr/bin/env bash
# The manual pages as man shows them: no warning from man (groff), and the
# footer names this version.
#   man_pages.sh VERSION PAGE...
set -euo pipefail
version=${1:?version}; shift
status=0
for page in "$@"; do
  err=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  if [ -n "$err" ]; then
    echo "FAIL: man --warnings -l $page:"; echo "$err"; status=1
  fi
  MANWIDTH=80 man -l "$page" 2>/dev/null | tail -1 | grep -q "romwrite $version" ||
    { echo "FAIL: $page: the footer does not name romwrite $version"; status=1; }
done
[ "$status" -ne 0 ] || echo "no warnings: $*"
exit "$status"
