# shellcheck shell=bash
# Sourced by the checks that run services and balancers on loopback
# (balancer_check.sh, fleet_prometheus_check.sh): a temporary directory
# `$work` (kept with KEEP_WORK=1), the background processes in `pids`, all
# stopped on exit, and ports.
work=$(mktemp -d)
pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap 'stop_all; [[ -n ${KEEP_WORK:-} ]] || rm -rf "$work"' EXIT

# A port on 127.0.0.1 that nothing listens on now.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits until something accepts connections on 127.0.0.1:PORT.
wait_for_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}
