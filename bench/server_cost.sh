#!/usr/bin/env bash
# What one service instance costs, for sizing a fleet: the service's CPU
# seconds per gigabit it moved and its peak memory, over http and https,
# down and up, with the client at 8 and 16 connections. The service runs
# with its default two threads, pinned to SERVER_CORES (default 4,5), the
# client on CLIENT_CORES (default 0,1,2,3). Figures are medians of --rounds.
# With --crowd N, then N clients of 16 connections each at once against a
# fresh service per kind (per-address cap lifted: they all come from
# 127.0.0.1), for the many-connections case: the clients that passed, their
# summed rate, CPU per Gbit and the service's peak memory. Nothing here
# passes or fails.
#
#   bench/server_cost.sh [--build DIR] [--rounds N] [--conns "8 16"] [--kinds "http https"]
#                        [--crowd N]
#
# CPU per Gbit is the service's user + system time across the run (read
# from /proc before and after; warm-up and the client's start included)
# over the bits the client reported, so "cores per Gbit/s" reads the same.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
rounds=3
conns_list="8 16"
kinds="http https"
crowd=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --conns) conns_list=$2; shift 2 ;;
    --kinds) kinds=$2; shift 2 ;;
    --crowd) crowd=$2; shift 2 ;;
    -h|--help) sed -n '2,/^[^#]/{/^#/p}' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "server_cost: unknown argument: $1" >&2; exit 2 ;;
  esac
done
server_cores=${SERVER_CORES:-4,5}
client_cores=${CLIENT_CORES:-0,1,2,3}
ticks=$(getconf CLK_TCK)

work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait; rm -rf "$work"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

declare -A url pid
# start_service NAME KIND [OPTION...]: a service for KIND (http or https),
# its process in pid[NAME] and its URL in url[NAME].
start_service() {
  local name=$1 kind=$2 tls=()
  shift 2
  [[ $kind == https ]] && tls=(--tls-cert "$work/cert.pem" --tls-key "$work/key.pem")
  taskset -c "$server_cores" "$build/kestrix-speedtest-server" --listen 127.0.0.1 --port 0 \
    "${tls[@]}" "$@" >"$work/$name.url" 2>/dev/null &
  pid[$name]=$!
  pids+=($!)
  for _ in $(seq 200); do grep -q '^listening on ' "$work/$name.url" && break; sleep 0.05; done
  url[$name]=$(sed -n 's/^listening on //; s/127\.0\.0\.1/localhost/p' "$work/$name.url")
  [[ -n "${url[$name]}" ]] || { echo "server_cost: the $name service did not start" >&2; exit 1; }
}
for kind in $kinds; do start_service "$kind" "$kind"; done

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
peak_rss() { awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

printf '%-6s %-5s %5s %10s %14s %12s\n' kind dir conns Mbit/s "CPU s/Gbit" "peak RSS MiB"
for kind in $kinds; do
  for dir in down up; do
    for conns in $conns_list; do
      : >"$work/rows"
      for _ in $(seq "$rounds"); do
        before=$(cpu_ticks "${pid[$kind]}")
        env SSL_CERT_FILE="$work/cert.pem" KESTRIX_SPEEDTEST_URL="${url[$kind]}" \
          KESTRIX_SPEEDTEST_CONNECTIONS="$conns" \
          taskset -c "$client_cores" "$build/kestrix-speedtest" "$dir" --json >"$work/json"
        after=$(cpu_ticks "${pid[$kind]}")
        awk -v t="$ticks" -v c=$((after - before)) \
          '{ match($0, /"bytes":[0-9]+/); b = substr($0, RSTART + 8, RLENGTH - 8)
             match($0, /"mbps":[0-9.e+-]+/); m = substr($0, RSTART + 7, RLENGTH - 7)
             printf "%s %.4f\n", m, (c / t) / (b * 8 / 1e9) }' "$work/json" >>"$work/rows"
      done
      rss=$(peak_rss "${pid[$kind]}")
      sort -n -k2 "$work/rows" | awk -v k="$kind" -v d="$dir" -v n="$conns" -v r="$rss" \
        '{ m[NR] = $1; c[NR] = $2 } END { i = int((NR + 1) / 2)
           printf "%-6s %-5s %5d %10.0f %14.4f %12s\n", k, d, n, m[i], c[i], r }'
    done
  done
done

((crowd > 0)) || exit 0
echo
printf '%-6s %-5s %5s %7s %10s %14s %12s\n' kind dir conns passed Mbit/s "CPU s/Gbit" "peak RSS MiB"
for kind in $kinds; do
  start_service "crowd-$kind" "$kind" --max-per-address 256
  p=${pid[crowd-$kind]}
  for dir in down up; do
    before=$(cpu_ticks "$p")
    clients=()
    for i in $(seq "$crowd"); do
      env SSL_CERT_FILE="$work/cert.pem" KESTRIX_SPEEDTEST_URL="${url[crowd-$kind]}" \
        KESTRIX_SPEEDTEST_CONNECTIONS=16 \
        taskset -c "$client_cores" "$build/kestrix-speedtest" "$dir" --json >"$work/crowd.$i" 2>&1 &
      clients+=($!)
    done
    passed=0
    for c in "${clients[@]}"; do wait "$c" && passed=$((passed + 1)); done
    after=$(cpu_ticks "$p")
    cat "$work"/crowd.* | awk -v t="$ticks" -v c=$((after - before)) -v k="$kind" -v d="$dir" \
      -v n=$((crowd * 16)) -v ok="$passed/$crowd" -v r="$(peak_rss "$p")" \
      'match($0, /"bytes":[0-9]+/) { b += substr($0, RSTART + 8, RLENGTH - 8)
         match($0, /"mbps":[0-9.e+-]+/); m += substr($0, RSTART + 7, RLENGTH - 7) }
       END { printf "%-6s %-5s %5d %7s %10.0f %14.4f %12s\n", k, d, n, ok, m, b ? (c / t) / (b * 8 / 1e9) : 0, r }'
    rm -f "$work"/crowd.*
  done
done
