#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test three ways: a normal
# build, AddressSanitizer with UndefinedBehaviorSanitizer (g++), and
# ThreadSanitizer (clang). Any failure or sanitizer report fails the run.
#   scripts/test.sh            all three builds
#   scripts/test.sh release    one of: release asan tsan
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"

configure() {
  local name=$1; shift
  cmake -S . -B "build/$name" -G Ninja -Wno-dev "$@" >/dev/null
}

run_build() {
  local name=$1
  echo "== $name: build"
  cmake --build "build/$name" -j "$jobs"
  echo "== $name: test"
  ctest --test-dir "build/$name" --output-on-failure -j "$jobs" --timeout 300
}

builds=("${@:-release asan tsan}")
for b in ${builds[*]}; do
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
