#!/usr/bin/env bash
# Checks that every `#include "..."` under src/ runs one way through the
# layers, from the top:
#   main -> speedtest -> {speedtest/http, speedtest/runtime, tcpinfo_linux}
#   speedtest/http -> speedtest/runtime
#   main -> parent_linux (beside speedtest; it uses nothing of ours)
# Prints each offending file and include; fails if any.
# With --cycles it also fails on two units (a header and its source) that
# include each other, a tangle inside one layer.
set -euo pipefail
cycles=0
[[ "${1:-}" == "--cycles" ]] && cycles=1
cd "$(dirname "$0")/../src"

# The layer a path under src/ belongs to.
layer() {
  case "$1" in
    main/*) echo main ;;
    parent_linux/*) echo parent_linux ;;
    speedtest/http/*) echo http ;;
    speedtest/runtime/*) echo runtime ;;
    speedtest/*) echo speedtest ;;
    tcpinfo_linux/*) echo tcpinfo ;;
    boost/*) echo boost ;;
    *) echo unknown ;;
  esac
}

# The layers each layer may include (its own included).
declare -A allowed=(
  [main]="main parent_linux speedtest http runtime tcpinfo"
  [parent_linux]="parent_linux"
  [speedtest]="speedtest http runtime tcpinfo"
  [http]="http runtime"
  [runtime]="runtime"
  [tcpinfo]="tcpinfo"
  [boost]="boost"
)

bad=0
declare -A edges=()
while IFS= read -r file; do
  from=$(layer "$file")
  while IFS= read -r target; do
    [[ -n "$target" ]] || continue
    to=$(layer "$target")
    if [[ " ${allowed[$from]:-} " != *" $to "* ]]; then
      echo "layer crossing: $file includes \"$target\" ($from must not use $to)"
      bad=1
    fi
    # One unit is a header and its source: worker.hpp and worker.cpp.
    edges["${file%.*} ${target%.*}"]=1
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find . -type f \( -name '*.hpp' -o -name '*.cpp' \) -printf '%P\n' | sort)

for edge in "${!edges[@]}"; do
  [[ $cycles -eq 1 ]] || break
  read -r a b <<<"$edge"
  if [[ "$a" < "$b" && -n "${edges["$b $a"]:-}" ]]; then
    echo "include cycle: $a and $b include each other"
    bad=1
  fi
done

if [[ $bad -ne 0 ]]; then
  echo "include layers: FAILED" >&2
  exit 1
fi
echo "include layers: ok"
