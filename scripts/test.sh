#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test three ways: a normal
# build, AddressSanitizer with UndefinedBehaviorSanitizer (g++), and
# ThreadSanitizer (clang); then builds the fuzz targets with clang and runs
# each briefly. Any failure, sanitizer report or failed property fails the run.
#   scripts/test.sh            all three builds and the fuzz stage
#   scripts/test.sh release    one of: release asan tsan fuzz
# KST_FUZZ_SECONDS sets each fuzz target's time (default 20). KST_PRUNE_BUILDS=1
# removes each build's tree once its tests pass, for machines short of disk.
# KST_JOBS caps the parallel jobs (default: every core); KST_SYMBOLIZER names
# an llvm-symbolizer other than /usr/bin/llvm-symbolizer-14.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
mkdir -p build

jobs=${KST_JOBS:-$(nproc)}  # a shared machine may ask for fewer

# The sanitizers name a report's functions through an LLVM symbolizer, and
# only llvm-symbolizer-14 (package llvm-14) is certain to be there: without
# one, ThreadSanitizer's suppressions, which match function names, silently
# stop matching and a known false alarm fails the run.
symbolizer=${KST_SYMBOLIZER:-/usr/bin/llvm-symbolizer-14}
if [[ ! -x "$symbolizer" ]]; then
  echo "test.sh: no LLVM symbolizer at $symbolizer: run 'bash scripts/setup.sh'" \
       "(package llvm-14) or set KST_SYMBOLIZER" >&2
  exit 1
fi
export ASAN_SYMBOLIZER_PATH=$symbolizer
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1:external_symbolizer_path=$symbolizer"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:external_symbolizer_path=$symbolizer"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp:external_symbolizer_path=$symbolizer"

# Line tables and function names (-g1) are all a sanitizer report, a
# suppression or a backtrace needs; full debug information of every test
# program would take several times the disk and the link time.
configure() {
  local name=$1; shift
  cmake -S . -B "build/$name" -G Ninja -Wno-dev \
    -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" "$@" >/dev/null
}

run_build() {
  local name=$1
  echo "== $name: build ($(df -h --output=avail build | tail -n 1 | tr -d ' ') free on the build's disk)"
  cmake --build "build/$name" -j "$jobs"
  echo "== $name: test"
  ctest --test-dir "build/$name" --output-on-failure -j "$jobs" --timeout 300
  if [[ "${KST_PRUNE_BUILDS:-0}" == 1 ]]; then
    rm -rf "build/$name"
  fi
}

builds=("${@:-release asan tsan fuzz}")
for b in ${builds[*]}; do
  if [[ "$b" == fuzz ]]; then
    KST_JOBS=$jobs bash fuzz/run.sh "${KST_FUZZ_SECONDS:-20}"
    continue
  fi
  case "$b" in
    release) configure release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKST_WERROR=ON ;;
    asan)    configure asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DKST_WERROR=ON \
               -DKST_SANITIZE=address,undefined ;;
    tsan)    configure tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
               -DCMAKE_CXX_COMPILER=clang++ -DKST_SANITIZE=thread ;;
    *) echo "unknown build: $b" >&2; exit 2 ;;
  esac
  run_build "$b"
done
echo "== all builds passed: ${builds[*]}"
