# Sourced by the shaped-link benchmarks (shaped_link.sh, loaded_latency.sh):
# two network namespaces joined by a veth pair, and the clean-up of all of it
# and of the processes the script started, on any exit.
#
# Set before sourcing: name (for messages), tag (unique to the run, at most
# 10 characters: interface names stay within 15), srv_ip and cli_ip (two
# addresses of one /30, net), cc (the congestion control of the link's
# routes), and a function skip MESSAGE that exits 0.
# Gives: work (a scratch directory), pids (processes to stop on exit),
# ns_s, ns_c, veth_s, veth_c, in_s and in_c (run a command in a namespace),
# forget PID, run_bg OUT COMMAND..., wait_line FILE PATTERN.

ns_s="${tag}-srv" ns_c="${tag}-cli"
veth_s="${tag}s" veth_c="${tag}c"
work=$(mktemp -d "/tmp/$name.XXXXXX")
pids=()     # processes of ours still running
made_ns=()

cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for p in "${made_ns[@]}"; do ip netns del "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "$name: interrupted" >&2; exit 130' INT
trap 'exit 143' TERM HUP

forget() {  # PID: no longer ours to stop
  local keep=() p
  for p in "${pids[@]}"; do [[ $p == "$1" ]] || keep+=("$p"); done
  pids=("${keep[@]}")
}

# run_bg OUT COMMAND...: runs a measurement in the background and waits for
# it, so that a signal reaches the traps at once; its status is returned.
run_bg() {
  local out=$1 p rc=0
  shift
  "$@" >"$out" 2>"$out.err" &
  p=$!
  pids+=("$p")
  wait "$p" || rc=$?
  forget "$p"
  return "$rc"
}

# wait_line FILE PATTERN: up to 5 s for a process to announce itself.
wait_line() {
  local _
  for _ in $(seq 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  return 1
}

ip netns add "$ns_s" 2>"$work/err" || skip "cannot create network namespaces ($(head -c 200 "$work/err"))"
made_ns+=("$ns_s")
ip netns add "$ns_c"
made_ns+=("$ns_c")
in_s() { ip netns exec "$ns_s" "$@"; }
in_c() { ip netns exec "$ns_c" "$@"; }

ip link add "$veth_s" netns "$ns_s" type veth peer name "$veth_c" netns "$ns_c"
in_s ip link set lo up
in_c ip link set lo up
in_s ip addr add "$srv_ip/30" dev "$veth_s"
in_c ip addr add "$cli_ip/30" dev "$veth_c"
in_s ip link set "$veth_s" up
in_c ip link set "$veth_c" up
# One congestion control for every sender, the same on every machine whatever
# its default (it decides how much of the tbf queue the senders fill). Set on
# the link's route, which needs no change to the namespaces' allowed list.
in_s ip route replace "$net" dev "$veth_s" src "$srv_ip" congctl "$cc" 2>"$work/err" ||
  { echo "$name: congestion control $cc: $(head -c 200 "$work/err")" >&2; exit 1; }
in_c ip route replace "$net" dev "$veth_c" src "$cli_ip" congctl "$cc"
