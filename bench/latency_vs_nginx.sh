#!/usr/bin/env bash
# The cost of a trivial request: the service's /latency next to nginx
# answering `return 204;`, both on loopback with the same worker count, loaded
# in turn by h2load in HTTP/1.1 mode with 64 kept connections. Prints each
# one's rate, its CPU seconds (user + system, read from /proc) and the CPU
# time per request, then the ratios. Given a second service binary (an older
# build, say), loads it in the same rounds too and prints its ratios as well.
# Pass or fail nothing.
#
#   bash bench/latency_vs_nginx.sh [threads] [build-dir] [requests] [rounds] [other-server]
#   defaults: 2 build/release 400000 3 (none)
#
# KST_SERVICE_OPTIONS adds options to both services (say "--metrics
# 127.0.0.1:0" to weigh the metrics' counting).
# `scripts/setup.sh --bench` installs nginx and h2load.
set -euo pipefail

threads=${1:-2}
build=${2:-build/release}
requests=${3:-400000}
rounds=${4:-3}
server="$build/kestrix-speedtest-server"
other=${5:-}
for tool in nginx h2load "$server" ${other:+"$other"}; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/setup.sh --bench)" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# CPU clock ticks (user + system) of a process and its children's threads:
# every task of every process given.
cpu_ticks() {
  local total=0 pid
  for pid in "$@"; do
    read -r -a f <"/proc/$pid/stat"
    # Fields 14 and 15 are utime and stime; the name field has no spaces here.
    total=$((total + f[13] + f[14]))
  done
  echo "$total"
}

# Runs h2load against a URL while counting the CPU of the given processes;
# prints "rate cpu_seconds".
measure() {
  local url=$1; shift
  local before after out rate hz
  hz=$(getconf CLK_TCK)
  before=$(cpu_ticks "$@")
  out=$(h2load --h1 -c 64 -t 2 -n "$requests" "$url" 2>&1)
  after=$(cpu_ticks "$@")
  if ! grep -q "succeeded, 0 failed" <<<"$out" || ! grep -q "$requests succeeded" <<<"$out"; then
    echo "h2load did not get every answer from $url:" >&2
    grep -E "requests:|status codes:" <<<"$out" >&2
    exit 1
  fi
  rate=$(sed -n 's/^finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p' <<<"$out")
  awk -v r="$rate" -v t=$((after - before)) -v hz="$hz" 'BEGIN { printf "%s %.3f\n", r, t / hz }'
}

# The service, and the other one if given.
start_service() {
  local binary=$1 port=$2 out=$3
  # shellcheck disable=SC2086
  "$binary" --listen 127.0.0.1 --port "$port" --threads "$threads" \
    --max-connections 1024 --max-per-address 1024 ${KST_SERVICE_OPTIONS:-} >"$out" 2>&1 &
  pids+=($!)
}
service_port=$(free_port)
start_service "$server" "$service_port" "$work/service.out"
service_pid=$!
if [[ -n "$other" ]]; then
  other_port=$(free_port)
  start_service "$other" "$other_port" "$work/other.out"
  other_pid=$!
fi

# nginx with as many workers, logging nothing per request.
nginx_port=$(free_port)
cat >"$work/nginx.conf" <<EOF
worker_processes $threads;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 10000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /latency { return 204; }
  }
}
EOF
nginx -p "$work" -e "$work/error.log" -c "$work/nginx.conf" -g 'daemon off;' &
pids+=($!)
nginx_pid=$!

for _ in $(seq 50); do
  if grep -q "listening on" "$work/service.out" 2>/dev/null &&
     { [[ -z "$other" ]] || grep -q "listening on" "$work/other.out" 2>/dev/null; } &&
     [[ -n "$(pgrep -P "$nginx_pid" || true)" ]]; then break; fi
  sleep 0.1
done
nginx_workers=$(pgrep -P "$nginx_pid" | tr '\n' ' ')
[[ -n "$nginx_workers" ]] || { echo "nginx did not start: $(cat "$work/error.log")" >&2; exit 1; }

printf "%-8s %-6s %12s %10s %14s\n" "round" "peer" "req/s" "cpu s" "cpu us/req"
for round in $(seq "$rounds"); do
  # shellcheck disable=SC2086
  read -r n_rate n_cpu < <(measure "http://127.0.0.1:$nginx_port/latency" "$nginx_pid" $nginx_workers)
  read -r s_rate s_cpu < <(measure "http://127.0.0.1:$service_port/latency" "$service_pid")
  o_rate=0 o_cpu=0
  if [[ -n "$other" ]]; then
    read -r o_rate o_cpu < <(measure "http://127.0.0.1:$other_port/latency" "$other_pid")
  fi
  awk -v round="$round" -v n="$requests" -v nr="$n_rate" -v nc="$n_cpu" -v sr="$s_rate" -v sc="$s_cpu" \
      -v or="$o_rate" -v oc="$o_cpu" 'BEGIN {
    printf "%-8s %-6s %12.0f %10.3f %14.2f\n", round, "nginx", nr, nc, nc * 1e6 / n
    printf "%-8s %-6s %12.0f %10.3f %14.2f\n", round, "ours", sr, sc, sc * 1e6 / n
    if (or > 0) printf "%-8s %-6s %12.0f %10.3f %14.2f\n", round, "other", or, oc, oc * 1e6 / n
    printf "%-8s %-6s %12.2f %10s %14.2f   (ours / nginx; requests per CPU-second: %.2f)\n",
           round, "ratio", sr / nr, "", sc / nc, nc / (sc > 0 ? sc : 1)
    if (or > 0) printf "%-8s %-6s %12.2f %10s %14.2f   (other / nginx; requests per CPU-second: %.2f)\n",
           round, "ratio", or / nr, "", oc / nc, nc / (oc > 0 ? oc : 1)
  }'
done
