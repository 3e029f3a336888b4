#!/usr/bin/env bash
# The version of debian/changelog's newest entry is project(VERSION), as
# dpkg reads it, and the configure's check stops a tree where the two differ
# with a message naming both; its release date is the entry's date.
#   changelog.sh VERSION CHANGELOG CHECK_SCRIPT (cmake/changelog.cmake)
set -euo pipefail
version=${1:?version} changelog=${2:?changelog} check=${3:?cmake/changelog.cmake}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

dpkg_version=$(dpkg-parsechangelog -l "$changelog" -S Version)
[ "$dpkg_version" = "$version" ] ||
  fail "debian/changelog is at $dpkg_version (dpkg-parsechangelog), project(VERSION) at $version"
dpkg_date=$(date -u -d "$(dpkg-parsechangelog -l "$changelog" -S Date)" +%F)

# changelog variant | expected: "ok DATE" or a piece of the error
cases=$(cat <<EOF2
as it is|ok $dpkg_date
version 9.9.9|is at version 9.9.9, project(VERSION) in CMakeLists.txt at $version
no trailer|has no trailer line with a date
single-digit day|ok 2027-03-05
EOF2
)
status=0
while IFS='|' read -r variant want; do
  file=$work/changelog
  case $variant in
    "as it is") cp "$changelog" "$file" ;;
    "version 9.9.9") sed '1s/(\([^)]*\))/(9.9.9)/' "$changelog" >"$file" ;;
    "no trailer") sed '/^ -- /d' "$changelog" >"$file" ;;
    "single-digit day") sed '0,/^ -- /s/\(^ -- .*>  \).*/\1Fri, 5 Mar 2027 10:00:00 +0000/' "$changelog" >"$file" ;;
  esac
  code=0
  out=$(cmake -DCHANGELOG="$file" -DVERSION="$version" -P "$check" 2>&1) || code=$?
  if [[ $want == ok* ]]; then
    [ "$code" -eq 0 ] && [[ $out == *": $version of ${want#ok }" ]] ||
      { echo "FAIL: $variant: exit $code: $out"; status=1; }
  else
    [ "$code" -ne 0 ] && [[ $(tr -s ' \n' '  ' <<<"$out") == *"$want"* ]] ||
      { echo "FAIL: $variant: exit $code, not an error naming '$want': $out"; status=1; }
  fi
done <<<"$cases"
[ "$status" -ne 0 ] || echo "debian/changelog and project(VERSION) agree on $version ($dpkg_date)"
exit "$status"
