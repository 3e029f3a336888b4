#!/bin/sh
# Compiles a file that includes one header, with the include directories a
# target is built with: the headers of what it links are found, any other
# is not.
#   layers.sh TARGET CXX 'DIR;DIR...' found|missing HEADER ...
set -u
target=$1 cxx=$2 dirs=$3
shift 3
flags=$(printf '%s' "$dirs" | tr ';' '\n' | sed 's/^/-I/')
status=0
while [ $# -ge 2 ]; do
  want=$1 header=$2
  shift 2
  # shellcheck disable=SC2086 # one flag per directory
  if printf '#include "%s"\n' "$header" | "$cxx" -std=c++20 -fsyntax-only $flags -x c++ - 2>/dev/null; then
    got=found
  else
    got=missing
  fi
  if [ "$got" != "$want" ]; then
    echo "FAIL: $target: \"$header\" is $got, it should be $want"
    status=1
  fi
done
[ "$status" -ne 0 ] || echo "$target sees what it links, and nothing else it was tried with"
exit "$status"
