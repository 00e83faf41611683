#!/usr/bin/env bash
# Checks that every `#include "..."` under src/ runs one way through the
# layers, from the top:
#   main -> speedtest -> {http, runtime, tcpinfo_linux}
#   http -> runtime
#   main -> parent_linux (beside speedtest; it uses nothing of ours)
# Prints each offending file and include; fails if any.
# With --cycles it also fails on units (a header and its source, worker.hpp
# and worker.cpp) that include each other, directly or around a longer
# loop: a tangle inside one layer. One pair may: a template whose I/O
# definitions live in a header of their own, which includes it back.
# One grep reads every include line; one awk judges them all.
set -euo pipefail
cycles=0
[[ "${1:-}" == "--cycles" ]] && cycles=1
cd "$(dirname "$0")/../src"

grep -rHoE --include='*.hpp' --include='*.cpp' \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*"' . | LC_ALL=C sort |
awk -v cycles="$cycles" '
# The layer a path under src/ belongs to.
function layer(path,    top) {
  top = path
  sub(/\/.*/, "", top)
  if (top == "tcpinfo_linux") return "tcpinfo"
  if (top in allowed && index(path, "/")) return top
  return "unknown"
}

# A header and its source are one unit: "http/client".
function unit(path) {
  sub(/\.[^.\/]*$/, "", path)
  return path
}

# Depth-first search; a unit met again while still on the stack closes a loop.
function visit(u,    i, v) {
  state[u] = 1
  stack[++depth] = u
  for (i = 1; i <= outs[u]; i++) {
    v = out[u, i]
    if (state[v] == 1) report(v)
    else if (state[v] == 0) visit(v)
  }
  depth--
  state[u] = 2
}

# The loop from v, on the stack, round to v again.
function report(v,    start, i, text) {
  for (start = depth; stack[start] != v; start--) {}
  if (start == depth - 1) {
    print "include cycle: " v " and " stack[depth] " include each other"
  } else {
    text = ""
    for (i = start; i <= depth; i++) text = text stack[i] " -> "
    print "include cycle: " text v
  }
  bad = 1
}

BEGIN {
  # The layers each layer may include (its own included).
  allowed["main"] = "main parent_linux speedtest http runtime tcpinfo"
  allowed["parent_linux"] = "parent_linux"
  allowed["speedtest"] = "speedtest http runtime tcpinfo"
  allowed["http"] = "http runtime"
  allowed["runtime"] = "runtime"
  allowed["tcpinfo"] = "tcpinfo"
  allowed["boost"] = "boost"
  # The response reader is a template: its I/O definitions include it back.
  pair["http/response_reader" SUBSEP "http/response_reader_io"] = 1
  pair["http/response_reader_io" SUBSEP "http/response_reader"] = 1
  bad = 0
}

{
  # ./http/client.cpp:#include "http/route.hpp"
  file = $0
  sub(/:.*/, "", file)
  sub(/^\.\//, "", file)
  target = $0
  sub(/^[^"]*"/, "", target)
  sub(/"$/, "", target)
  from = layer(file)
  to = layer(target)
  if (index(" " allowed[from] " ", " " to " ") == 0) {
    print "layer crossing: " file " includes \"" target "\" (" from " must not use " to ")"
    bad = 1
  }
  a = unit(file)
  b = unit(target)
  if (a == b || (a, b) in pair || (a, b) in seen) next
  seen[a, b] = 1
  if (!(a in state)) { state[a] = 0; units[++nunits] = a }
  if (!(b in state)) { state[b] = 0; units[++nunits] = b }
  out[a, ++outs[a]] = b
}

END {
  if (cycles) {
    for (i = 1; i <= nunits; i++) if (state[units[i]] == 0) visit(units[i])
  }
  if (bad) {
    print "include layers: FAILED" > "/dev/stderr"
    exit 1
  }
  print "include layers: ok"
}
'
