#!/usr/bin/env bash
# Builds the fuzz targets with clang (ASan, UBSan, libFuzzer) and runs each
# for SECONDS (default 30), starting from the checked-in corpus and the saved
# regressions. Fails on any crash, sanitizer report, leak, timeout or failed
# property; the input that failed is left in build/fuzz/artifacts/.
#   fuzz/run.sh [SECONDS] [TARGET...]
# A failing input belongs in fuzz/regressions/TARGET/ once fixed: the
# fuzz_regressions_test replays it in every build.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
jobs=${KST_JOBS:-$(nproc)}
all=(acknowledgement integer service_url proxy_rule number_formats response_reading server_session server_options)
targets=("${@:-${all[@]}}")

cmake -S . -B build/fuzz -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DCMAKE_CXX_COMPILER=clang++ -DKST_SANITIZE=address,undefined -DKST_FUZZ=ON -DKST_TESTS=ON >/dev/null
cmake --build build/fuzz -j "$jobs" --target "${targets[@]/#/fuzz_}"

symbolizer=${KST_SYMBOLIZER:-/usr/bin/llvm-symbolizer-14}
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:external_symbolizer_path=$symbolizer"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:external_symbolizer_path=$symbolizer"
mkdir -p build/fuzz/artifacts
for t in "${targets[@]}"; do
  echo "== fuzz $t: ${seconds}s"
  # New inputs go to a scratch corpus; the checked-in one stays as it is.
  work=build/fuzz/corpus/$t
  mkdir -p "$work"
  inputs=("$work" "fuzz/corpus/$t")
  [[ -d fuzz/regressions/$t ]] && inputs+=("fuzz/regressions/$t")
  dict=()
  [[ -f fuzz/dict/$t.dict ]] && dict=("-dict=fuzz/dict/$t.dict")
  log=build/fuzz/artifacts/$t.log
  rc=0
  build/fuzz/fuzz/fuzz_"$t" "${inputs[@]}" "${dict[@]}" -max_total_time="$seconds" \
    -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/artifacts/$t-" >"$log" 2>&1 || rc=$?
  grep -E "^#[0-9]+ +DONE|^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)" "$log" || true
  if [[ $rc -ne 0 ]]; then
    tail -n 40 "$log" >&2
    echo "fuzz $t failed (exit $rc); the input is in build/fuzz/artifacts/" >&2
    exit 1
  fi
done
echo "== fuzz: every target ran ${seconds}s clean"
