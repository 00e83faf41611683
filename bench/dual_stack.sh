#!/usr/bin/env bash
# Broken IPv6 next to working IPv4: how long the program takes to print its
# line (the result, or the failure) for a host name whose first address is an
# IPv6 address that silently drops every SYN and whose second is the IPv4
# loopback, where the service listens. The "before" program dials the
# addresses one after another; the current one races them (RFC 8305). A host
# name with the IPv4 address alone is the control. Prints one table; nothing
# here passes or fails.
#
#   bench/dual_stack.sh [--before BIN] [--build DIR] [--no-build] [--repeat N]
#
#   --before  the program from before the racing dialler
#             (default /work/baseline/kestrix-speedtest)
#   --build   build directory of the current program (default build/release);
#             --no-build uses it as it is
#   --repeat  rounds, interleaved; the table shows medians (default 1)
#
# Needs root (a network namespace); where one cannot be made it says so and
# exits 0. Everything happens inside one namespace of its own, which has no
# route out: its loopback, and a veth pair whose two ends both stay inside it.
# The silent address 2001:db8::2 (documentation prefix) is a neighbour whose
# link-layer address nobody has, so its SYNs leave one end of the pair and are
# dropped unanswered at the other. The names come from the namespace's own
# hosts file (/etc/netns/NAME/hosts, with host.conf's "multi on"). Everything is removed on any exit.
# About 12 s a program and case per round.
set -euo pipefail
cd "$(dirname "$0")/.."

before=/work/baseline/kestrix-speedtest
build=build/release
do_build=1
repeat=1
while [[ $# -gt 0 ]]; do
  case $1 in
    --before) before=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --repeat) repeat=$2; shift 2 ;;
    -h|--help) sed -n '2,/^[^#]/{/^#/p}' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "dual_stack: unknown argument: $1" >&2; exit 2 ;;
  esac
done
[[ $repeat =~ ^[1-9][0-9]?$ ]] || { echo "dual_stack: --repeat wants 1..99" >&2; exit 2; }

skip() { echo "dual_stack: skipped: $*"; exit 0; }

[[ $(id -u) -eq 0 ]] || skip "needs root to create a network namespace"
command -v ip >/dev/null || skip "ip not installed (bash scripts/setup.sh --bench)"
if [[ $do_build -eq 1 ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$build" -j 3 kestrix-speedtest kestrix-speedtest-server >/dev/null
fi
after=$(realpath "$build/kestrix-speedtest")
server_bin=$(realpath "$build/kestrix-speedtest-server")
[[ -x $after && -x $server_bin ]] || { echo "dual_stack: no programs in $build" >&2; exit 1; }
[[ -x $before ]] || { echo "dual_stack: no program at $before" >&2; exit 1; }
before=$(realpath "$before")

# Names unique to this run; interface names stay within 15 characters.
tag="kstds$$"
ns="$tag"
veth_a="${tag}a" veth_b="${tag}b"
silent=2001:db8::2
nobody_mac=02:00:5e:00:53:99  # no interface has it
dual_name=dual.kst.test
v4_name=v4only.kst.test
work=$(mktemp -d /tmp/dual_stack.XXXXXX)
pids=()      # processes of ours still running
made_ns=""
made_netns_dir=0

cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [[ -n $made_ns ]] && ip netns del "$made_ns" 2>/dev/null || true
  rm -rf "/etc/netns/$ns"
  [[ $made_netns_dir -eq 1 ]] && rmdir /etc/netns 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "dual_stack: interrupted" >&2; exit 130' INT
trap 'exit 143' TERM HUP

[[ -d /etc/netns ]] || made_netns_dir=1
ip netns add "$ns" 2>"$work/err" || skip "cannot create a network namespace ($(head -c 200 "$work/err"))"
made_ns=$ns
in_ns() { ip netns exec "$ns" "$@"; }

in_ns ip link set lo up
# Both ends inside the namespace: nothing can leave it.
in_ns ip link add "$veth_a" type veth peer name "$veth_b" 2>"$work/err" ||
  skip "cannot create a veth pair ($(head -c 200 "$work/err"))"
in_ns sysctl -qw "net.ipv6.conf.$veth_a.disable_ipv6=0" "net.ipv6.conf.$veth_b.disable_ipv6=0" 2>/dev/null || true
in_ns ip link set "$veth_a" up
in_ns ip link set "$veth_b" up
in_ns ip -6 addr add 2001:db8::1/64 dev "$veth_a" nodad 2>"$work/err" ||
  skip "no IPv6 in the namespace ($(head -c 200 "$work/err"))"
in_ns ip -6 neigh replace "$silent" lladdr "$nobody_mac" dev "$veth_a" nud permanent
# An IPv4 address besides loopback's, so that a lookup with AI_ADDRCONFIG
# still returns IPv4 addresses (TEST-NET-1, also only inside).
in_ns ip addr add 192.0.2.1/24 dev "$veth_a"

mkdir -p "/etc/netns/$ns"
printf '%s %s\n127.0.0.1 %s\n127.0.0.1 %s\n' "$silent" "$dual_name" "$dual_name" "$v4_name" >"/etc/netns/$ns/hosts"
# Every line of a name, not only its first.
printf 'multi on\n' >"/etc/netns/$ns/host.conf"

forget() {  # PID: no longer ours to stop
  local keep=() q
  for q in "${pids[@]}"; do [[ $q == "$1" ]] || keep+=("$q"); done
  pids=("${keep[@]}")
}

# wait_line FILE PATTERN: up to 5 s for a process to announce itself.
wait_line() {
  local _
  for _ in $(seq 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  return 1
}

# Started with "ip netns exec" directly, so that $! is the service itself.
ip netns exec "$ns" "$server_bin" --listen 127.0.0.1 --port 0 --threads 2 >"$work/server.out" 2>&1 &
pids+=($!)
wait_line "$work/server.out" listening ||
  { echo "dual_stack: the service did not start: $(head -c 300 "$work/server.out")" >&2; exit 1; }
port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/server.out")
[[ $port =~ ^[0-9]+$ ]] || { echo "dual_stack: no port in: $(head -c 200 "$work/server.out")" >&2; exit 1; }

# The namespace's resolver puts the silent IPv6 address first.
order=$(in_ns getent ahosts "$dual_name" | awk '$2 == "STREAM" {print $1}' | tr '\n' ' ')
[[ $order == "$silent 127.0.0.1 " ]] ||
  { echo "dual_stack: $dual_name resolves as [$order], not [$silent 127.0.0.1]" >&2; exit 1; }

unset_env=(-u HTTP_PROXY -u http_proxy -u HTTPS_PROXY -u https_proxy -u NO_PROXY -u no_proxy -u REQUEST_METHOD)

# measure BIN NAME: "seconds status line" of one run, to its one line.
measure() {
  local bin=$1 name=$2 t0 t1 rc=0 p line
  t0=$EPOCHREALTIME
  timeout 60 ip netns exec "$ns" env "${unset_env[@]}" KESTRIX_SPEEDTEST_URL="http://$name:$port" \
    KESTRIX_SPEEDTEST_CONNECTIONS=2 "$bin" down --json >"$work/out" 2>&1 &
  p=$!
  pids+=("$p")
  wait "$p" || rc=$?
  t1=$EPOCHREALTIME
  forget "$p"
  line=$(head -n 1 "$work/out" | cut -c 1-60)
  printf '%s %s %s\n' "$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a}')" "$rc" "$line"
}

declare -A secs codes lines
for round in $(seq "$repeat"); do
  for name in "$dual_name" "$v4_name"; do
    for which in before after; do
      bin=$before
      [[ $which == after ]] && bin=$after
      measure "$bin" "$name" >"$work/measured"
      read -r s c l <"$work/measured"
      secs[$name/$which]+="$s "
      codes[$name/$which]+="$c "
      lines[$name/$which]=$l
    done
  done
done

median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{v[NR]=$1} END {if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }

echo
printf '%-26s %-7s %10s  %-8s %s\n' "host" "program" "to line" "status" "line (last round)"
for name in "$dual_name" "$v4_name"; do
  label="IPv6 silent, then IPv4"
  [[ $name == "$v4_name" ]] && label="IPv4 only (control)"
  for which in before after; do
    s=$(echo "${secs[$name/$which]}" | median)
    printf '%-26s %-7s %9.2fs  %-8s %s\n' "$label" "$which" "$s" "${codes[$name/$which]% }" "${lines[$name/$which]}"
  done
done
echo
echo "down --json, 2 connections, warm-up 6 s, window 5 s; $repeat round(s), medians; statuses of every round"
