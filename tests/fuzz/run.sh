#!/usr/bin/env bash
# Builds the fuzzers with clang in a build folder of their own, or runs one
# for a fixed number of runs from its stored corpus.
#   run.sh build SOURCE_DIR FUZZ_BUILD_DIR
#   run.sh run SOURCE_DIR FUZZ_BUILD_DIR TARGET RUNS
# New inputs go to FUZZ_BUILD_DIR/corpus/TARGET, never into the repository;
# a crash is kept as FUZZ_BUILD_DIR/crashes/TARGET-... and the run fails.
set -euo pipefail
what=${1:?build or run}
source_dir=${2:?source folder}
build_dir=${3:?fuzz build folder}

case $what in
build)
  for tool in clang clang++; do
    command -v "$tool" >/dev/null ||
      { echo "the fuzzers need $tool: install the Debian packages clang and libclang-rt-14-dev" >&2; exit 1; }
  done
  # A sanitizer run's options are not the fuzz build's.
  unset ASAN_OPTIONS UBSAN_OPTIONS
  # The archiver of binutils, which g++ brings: CMake would otherwise take
  # whichever llvm-ar this machine happens to have, which the project does
  # not install.
  CC=clang CXX=clang++ cmake -S "$source_dir" -B "$build_dir" -G "Unix Makefiles" \
    -DROMWRITE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_AR="$(command -v ar)" -DCMAKE_RANLIB="$(command -v ranlib)" >"$build_dir.configure.log" 2>&1 ||
    { cat "$build_dir.configure.log" >&2; exit 1; }
  cmake --build "$build_dir" -j"$(nproc)" --target fuzzers
  ;;
run)
  target=${4:?target}
  runs=${5:?runs}
  program=$build_dir/tests/fuzz/fuzz_$target
  [ -x "$program" ] || { echo "no fuzzer $program: run the fuzz.build test first" >&2; exit 1; }
  work=$build_dir/corpus/$target
  rm -rf "$work"
  mkdir -p "$work" "$build_dir/crashes"
  export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  start=$(date +%s.%N)
  "$program" -runs="$runs" -seed=1 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build_dir/crashes/$target-" "$work" "$source_dir/tests/fuzz/corpus/$target" \
    2>"$build_dir/$target.log" || { tail -60 "$build_dir/$target.log" >&2; exit 1; }
  end=$(date +%s.%N)
  grep -E '^(Done|stat::)' "$build_dir/$target.log" || true
  awk -v s="$start" -v e="$end" -v t="$target" -v r="$runs" 'BEGIN { printf "fuzz %s: %d runs in %.1f s\n", t, r, e - s }'
  ;;
*)
  echo "usage: run.sh build|run ..." >&2
  exit 64
  ;;
esac
