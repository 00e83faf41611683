#!/usr/bin/env bash
# The program against the local service on loopback, next to iperf3 with the
# same number of streams in the same run, plus the client's CPU time and peak
# memory. Prints one table; compare the ratios, not the absolute figures (the
# machine is shared).
#   bench/loopback.sh [connections] [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
conns=${1:-8}
build=${2:-build/release}
bash scripts/setup.sh --bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target kestrix-speedtest kestrix-speedtest-server >/dev/null

source bench/scratch.sh

"$build/kestrix-speedtest-server" --listen 127.0.0.1 --port 0 --threads 2 >"$work/server.out" &
url=$(service_url "$work/server.out")

client() {  # direction -> "mbps cpu_seconds peak_kib"
  local dir=$1
  KESTRIX_SPEEDTEST_URL=$url KESTRIX_SPEEDTEST_CONNECTIONS=$conns \
    /usr/bin/time -f '%U %S %M' -o "$work/time" "$build/kestrix-speedtest" "$dir" --json >"$work/json"
  local mbps
  mbps=$(sed -n 's/.*"mbps":\([0-9.e+-]*\).*/\1/p' "$work/json")
  read -r user sys peak <"$work/time"
  echo "$mbps $(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }') $peak"
}

iperf() {  # extra args -> the receiver's Mbps
  iperf3 -c 127.0.0.1 -p "$iperf_port" -P "$conns" -t 5 -f m "$@" |
    awk '/receiver/ && ($1 == "[SUM]" || n == 1) { for (i = 1; i < NF; i++) if ($(i + 1) == "Mbits/sec") v = $i } END { print v }'
}

iperf_port=$((20000 + RANDOM % 20000))
iperf3 -s -B 127.0.0.1 -p "$iperf_port" >/dev/null 2>&1 &
sleep 0.3

read -r down_mbps down_cpu down_peak < <(client down)
read -r up_mbps up_cpu up_peak < <(client up)
iperf_up=$(iperf)        # client sends: like our upload
iperf_down=$(iperf -R)   # server sends: like our download

printf '%-10s %12s %12s %8s %14s %14s\n' direction client_Mbps iperf3_Mbps ratio client_cpu_s peak_rss_KiB
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
printf '%-10s %12.0f %12.0f %8s %14.2f %14d\n' down "$down_mbps" "$iperf_down" "$(ratio "$down_mbps" "$iperf_down")" \
  "$down_cpu" "$down_peak"
printf '%-10s %12.0f %12.0f %8s %14.2f %14d\n' up "$up_mbps" "$iperf_up" "$(ratio "$up_mbps" "$iperf_up")" \
  "$up_cpu" "$up_peak"
echo "connections=$conns threads=${KESTRIX_SPEEDTEST_THREADS:-2} (iperf3 -P $conns, 5 s)"
