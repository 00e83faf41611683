#!/usr/bin/env bash
# Latency under load: the program's latency figures (KESTRIX_SPEEDTEST_LATENCY=1)
# next to ping on the same tbf-shaped veth pair between two network
# namespaces, idle and while iperf3 -P 8 loads the same direction; and the
# program's throughput with the option on next to off; and a second table of
# the bottleneck queue (the sending side's tbf backlog, sampled every 100 ms)
# and of ping while iperf3 loads the link and beside the program's own load.
# Nothing here passes or fails.
#
#   bench/loaded_latency.sh [--cases "20 200"] [--queues "fifo fq_codel"]
#                           [--dirs "down up"] [--repeat N] [--latency MS]
#                           [--raw FILE] [--trace FILE] [--build DIR] [--no-build]
#
#   --cases   link rates in Mbit/s (default "20 200")
#   --queues  fifo: the tbf's own queue alone; fq_codel: an fq_codel under
#             the tbf, a fair queue that keeps a sparse flow's packets out
#             of the bulk flows' backlog (default both)
#   --dirs    directions loaded (default "down up")
#   --repeat  measure every case N times and print the medians (default 1)
#   --latency the tbf's latency parameter, how deep its queue is (default 400)
#   --raw     also write every single figure to FILE
#   --trace   also write the backlog samples to FILE, one line each: case
#             queue dir load (iperf3 or self) seconds-since-start KiB
#   --build   build directory (default build/release); --no-build uses it as is
#
# Needs root (network namespaces, tc); where namespaces cannot be created it
# says so and exits 0. Uses 198.18.0.5 (service side) and 198.18.0.6 (client
# side) only, inside namespaces it makes, and removes everything on any exit.
# About 40 s per case and round.
set -euo pipefail
cd "$(dirname "$0")/.."

cases="20 200"
queues="fifo fq_codel"
dirs="down up"
repeat=1
tbf_latency=400
build=build/release
do_build=1
raw_copy=""
trace_copy=""
while [[ $# -gt 0 ]]; do
  case $1 in
    --cases) cases=$2; shift 2 ;;
    --queues) queues=$2; shift 2 ;;
    --dirs) dirs=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --latency) tbf_latency=$2; shift 2 ;;
    --raw) raw_copy=$2; shift 2 ;;
    --trace) trace_copy=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    -h|--help) sed -n '2,/^[^#]/{/^#/p}' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "loaded_latency: unknown argument: $1" >&2; exit 2 ;;
  esac
done
[[ $repeat =~ ^[1-9][0-9]?$ ]] || { echo "loaded_latency: --repeat wants 1..99" >&2; exit 2; }
[[ $tbf_latency =~ ^[1-9][0-9]{0,3}$ ]] || { echo "loaded_latency: --latency wants 1..9999 ms" >&2; exit 2; }
for c in $cases; do [[ $c =~ ^[1-9][0-9]{0,4}$ ]] || { echo "loaded_latency: bad rate '$c'" >&2; exit 2; }; done
for q in $queues; do [[ $q == fifo || $q == fq_codel ]] || { echo "loaded_latency: bad queue '$q'" >&2; exit 2; }; done
for d in $dirs; do [[ $d == down || $d == up ]] || { echo "loaded_latency: bad direction '$d'" >&2; exit 2; }; done

skip() { echo "loaded_latency: skipped: $*"; exit 0; }
[[ $(id -u) -eq 0 ]] || skip "needs root to create network namespaces and qdiscs"

if [[ $do_build -eq 1 ]]; then
  bash scripts/setup.sh --bench
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$build" -j 4 kestrix-speedtest kestrix-speedtest-server >/dev/null
fi
for tool in ip tc iperf3 ping; do
  command -v "$tool" >/dev/null || skip "$tool not installed (bash scripts/setup.sh --bench)"
done
client_bin=$(realpath "$build/kestrix-speedtest")
server_bin=$(realpath "$build/kestrix-speedtest-server")
[[ -x $client_bin && -x $server_bin ]] || { echo "loaded_latency: no programs in $build" >&2; exit 1; }

name=loaded_latency tag="kll$$" srv_ip=198.18.0.5 cli_ip=198.18.0.6 net=198.18.0.4/30 cc=cubic
source bench/veth_pair.sh

# Some kernels are built without fq_codel (and cannot load it): its rows
# are then left out, and the run says so.
if [[ " $queues " == *" fq_codel "* ]]; then
  in_s tc qdisc add dev "$veth_s" root handle 1: tbf rate 10mbit burst 16kb latency 50ms 2>"$work/err" ||
    skip "cannot attach a tbf qdisc ($(head -c 200 "$work/err"))"
  if ! in_s tc qdisc add dev "$veth_s" parent 1:1 fq_codel 2>"$work/err"; then
    echo "loaded_latency: no fq_codel here ($(head -c 200 "$work/err")); its cases are left out" >&2
    queues=$(echo " $queues " | sed 's/ fq_codel / /g')
  fi
fi

# shape RATE QUEUE: tbf on the egress of both ends, a bucket of 2 ms of
# traffic (at least 16 KiB) and a queue of --latency ms; with fq_codel, that
# qdisc holds the queue under the tbf instead of the tbf's own fifo.
shape() {
  local rate=$1 queue=$2 burst dev ns
  burst=$(( rate * 1000000 / 8 / 500 ))
  (( burst < 16384 )) && burst=16384
  for side in s c; do
    if [[ $side == s ]]; then ns=$ns_s dev=$veth_s; else ns=$ns_c dev=$veth_c; fi
    ip netns exec "$ns" tc qdisc del dev "$dev" root 2>/dev/null || true
    ip netns exec "$ns" tc qdisc add dev "$dev" root handle 1: tbf rate "${rate}mbit" burst "$burst" \
      latency "${tbf_latency}ms" 2>"$work/err" || skip "cannot attach a tbf qdisc ($(head -c 200 "$work/err"))"
    if [[ $queue == fq_codel ]]; then
      ip netns exec "$ns" tc qdisc add dev "$dev" parent 1:1 handle 10: fq_codel 2>"$work/err" ||
        skip "cannot attach fq_codel ($(head -c 200 "$work/err"))"
    fi
  done
}

ip netns exec "$ns_s" "$server_bin" --listen "$srv_ip" --port 0 --threads 2 >"$work/server.out" 2>&1 &
pids+=($!)
wait_line "$work/server.out" listening ||
  { echo "loaded_latency: the service did not start: $(head -c 300 "$work/server.out")" >&2; exit 1; }
url=$(sed -n 's/^listening on //p' "$work/server.out")
iperf_port=5201
ip netns exec "$ns_s" iperf3 -s --forceflush -B "$srv_ip" -p "$iperf_port" >"$work/iperf_server.out" 2>&1 &
pids+=($!)
wait_line "$work/iperf_server.out" "Server listening" || { echo "loaded_latency: iperf3 -s did not start" >&2; exit 1; }

unset_proxy=(-u HTTP_PROXY -u http_proxy -u HTTPS_PROXY -u https_proxy -u NO_PROXY -u no_proxy -u REQUEST_METHOD)

# median: of the numbers on standard input, "-" without any.
median() {
  sort -g | awk '{ a[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print a[(NR + 1) / 2];
    else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

# ping_median COUNT: the median RTT in ms of COUNT pings 100 ms apart.
ping_median() {
  in_c ping -n -i 0.1 -c "$1" -W 2 "$srv_ip" 2>/dev/null | sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p' | median
}

# settle: waits (3 s at most) until neither end's tbf has held a backlog for
# two samples 100 ms apart: a run's connections leave up to the queue's
# depth behind them when they close, and every measurement starts on an
# empty queue, as iperf3's does after the idle ping.
settle() {
  local _ calm=0 b
  for _ in $(seq 30); do
    b=$({ in_s tc -j -s qdisc show dev "$veth_s"; in_c tc -j -s qdisc show dev "$veth_c"; } 2>/dev/null |
      grep -o '"backlog":[0-9]*' | cut -d: -f2 | awk '{ s += $1 } END { print s + 0 }')
    if [[ $b == 0 ]]; then
      (( ++calm >= 2 )) && return 0
    else
      calm=0
    fi
    sleep 0.1
  done
}

# stop PID: ends a background process of ours and forgets it.
stop() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  forget "$1"
}

# watch_queue DIR: until unwatch_queue, ping -D every 100 ms from the client
# side into $work/ping.out, and the sending side's tbf backlog every 100 ms
# ("epoch bytes") into $work/backlog. ping is started with "ip netns exec"
# directly, so that its pid is the process itself.
watch_queue() {
  local ns=$ns_c dev=$veth_c
  [[ $1 == down ]] && ns=$ns_s dev=$veth_s
  ip netns exec "$ns_c" ping -D -n -i 0.1 -W 2 "$srv_ip" >"$work/ping.out" 2>/dev/null &
  pinger=$!
  pids+=("$pinger")
  (
    while :; do
      echo "$(date +%s.%N) $(ip netns exec "$ns" tc -j -s qdisc show dev "$dev" 2>/dev/null |
        grep -o '"backlog":[0-9]*' | head -n 1 | cut -d: -f2)"
      sleep 0.1
    done
  ) >"$work/backlog" 2>/dev/null &
  sampler=$!
  pids+=("$sampler")
}
unwatch_queue() { stop "$pinger"; stop "$sampler"; }

# ping_span FROM TO: the median RTT of the pings in $work/ping.out sent in
# [FROM, TO) (epoch seconds; ping -D stamps the reply, less the RTT is the
# sending), "-" without any.
ping_span() {
  sed -n 's/^\[\([0-9.]*\)\].*time=\([0-9.]*\) ms.*/\1 \2/p' "$work/ping.out" |
    awk -v a="$1" -v b="$2" '{ t = $1 - $2 / 1000 } t >= a && t < b { print $2 }' | median
}

# backlog_span FROM TO: the mean backlog in KiB of the samples in
# $work/backlog taken in [FROM, TO), "-" without any.
backlog_span() {
  awk -v a="$1" -v b="$2" '$1 >= a && $1 < b && $2 != "" { s += $2; n++ }
    END { if (n) printf "%.0f\n", s / n / 1024; else print "-" }' "$work/backlog"
}

# keep_trace CASE QUEUE DIR LOAD START: the backlog samples, from START, for --trace.
keep_trace() {
  awk -v c="$1" -v q="$2" -v d="$3" -v l="$4" -v t0="$5" '$2 != "" {
    printf "%s %s %s %s %.2f %.0f\n", c, q, d, l, $1 - t0, $2 / 1024 }' "$work/backlog" >>"$trace"
}
plus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a + b }'; }

# key VALUE of the record in $work/client.out, "-" when absent.
key() {
  local v
  v=$(sed -n "s/.*\"$1\":\([0-9.e+-]*\|null\)[,}].*/\1/p" "$work/client.out")
  echo "${v:--}"
}

raw="$work/raw" trace="$work/trace"
: >"$raw"
: >"$trace"
# One line per figure: case queue dir kind value.
note() { echo "$1 $2 $3 $4 $5" >>"$raw"; }

# client CASE QUEUE DIR on|off: one run of the program.
client() {
  local c=$1 q=$2 d=$3 on=$4 env=()
  [[ $on == on ]] && env=(KESTRIX_SPEEDTEST_LATENCY=1)
  if timeout 40 ip netns exec "$ns_c" env "${unset_proxy[@]}" "${env[@]}" KESTRIX_SPEEDTEST_URL="$url" \
      "$client_bin" "$d" --json >"$work/client.out" 2>"$work/client.err"; then
    note "$c" "$q" "$d" "mbps_$on" "$(key mbps)"
    if [[ $on == on ]]; then
      for k in idle loaded loadedP90 jitter loadedTcpRtt; do note "$c" "$q" "$d" "$k" "$(key "$k")"; done
    fi
  else
    echo "loaded_latency: client $d ($on) failed: $(head -c 300 "$work/client.err")" >&2
  fi
}

# ping_self CASE QUEUE DIR: one more run of the program with the option on,
# with ping and the backlog sampler beside it: the queue the program's own
# load builds, which its probes should read back. The run ends when its
# window closes (tens of ms later at most), so its window is the last 5 s
# before it exits; in an upload the warm-up ladder's uploads come before.
ping_self() {
  local c=$1 q=$2 d=$3 t0 t1
  watch_queue "$d"
  t0=$(date +%s.%N)
  run_bg "$work/client.out" timeout 40 ip netns exec "$ns_c" env "${unset_proxy[@]}" KESTRIX_SPEEDTEST_LATENCY=1 \
    KESTRIX_SPEEDTEST_URL="$url" "$client_bin" "$d" --json || true
  t1=$(date +%s.%N)
  unwatch_queue
  note "$c" "$q" "$d" ping_self "$(ping_span "$(plus "$t1" -5)" "$t1")"
  note "$c" "$q" "$d" q_self "$(backlog_span "$(plus "$t1" -5)" "$t1")"
  note "$c" "$q" "$d" loaded_self "$(key loaded)"
  keep_trace "$c" "$q" "$d" self "$t0"
}

# ping_loaded CASE QUEUE DIR: ping and the backlog sampler while iperf3 -P 8
# loads DIR for 7 s; ping's median from 1 s to 6 s into the load (as the
# shaped-link comparison has it) and from its start for 5 s (the same span
# of the load as a download's window, which opens at the first byte), the
# mean backlog over both spans, and iperf3's receiver figure.
ping_loaded() {
  local c=$1 q=$2 d=$3 rev=() t0
  [[ $d == down ]] && rev=(-R)
  watch_queue "$d"
  t0=$(date +%s.%N)
  run_bg "$work/iperf.out" timeout 30 ip netns exec "$ns_c" \
    iperf3 -c "$srv_ip" -p "$iperf_port" -P 8 -t 7 -f k "${rev[@]}" || true
  unwatch_queue
  note "$c" "$q" "$d" ping_loaded "$(ping_span "$(plus "$t0" 1)" "$(plus "$t0" 6)")"
  note "$c" "$q" "$d" q_loaded "$(backlog_span "$(plus "$t0" 1)" "$(plus "$t0" 6)")"
  note "$c" "$q" "$d" ping_load05 "$(ping_span "$t0" "$(plus "$t0" 5)")"
  note "$c" "$q" "$d" q_load05 "$(backlog_span "$t0" "$(plus "$t0" 5)")"
  note "$c" "$q" "$d" iperf3_mbps "$(awk '$1 == "[SUM]" && /receiver/ { for (i = 1; i < NF; i++)
    if ($(i + 1) == "Kbits/sec") print $i / 1000 }' "$work/iperf.out" | tail -n 1)"
  keep_trace "$c" "$q" "$d" iperf3 "$t0"
}

for ((r = 1; r <= repeat; r++)); do
  for c in $cases; do
    for q in $queues; do
      shape "$c" "$q"
      sleep 0.5
      for d in $dirs; do
        settle
        note "$c" "$q" "$d" ping_idle "$(ping_median 30)"
        ping_loaded "$c" "$q" "$d"
        # Which goes first alternates between rounds.
        if (( r % 2 )); then settle; client "$c" "$q" "$d" on; settle; client "$c" "$q" "$d" off
        else settle; client "$c" "$q" "$d" off; settle; client "$c" "$q" "$d" on; fi
        settle
        ping_self "$c" "$q" "$d"
      done
      echo "loaded_latency: round $r/$repeat, case $c $q done" >&2
    done
  done
done
[[ -z $raw_copy ]] || cp "$raw" "$raw_copy"
[[ -z $trace_copy ]] || cp "$trace" "$trace_copy"

fig() {  # CASE QUEUE DIR KIND: the median over the rounds, "-" without figures
  awk -v c="$1" -v q="$2" -v d="$3" -v k="$4" '$1 == c && $2 == q && $3 == d && $4 == k && $5 != "-" &&
    $5 != "null" && $5 != "" { print $5 }' "$raw" | median
}
num() { [[ $1 == - ]] && echo - || awk -v a="$1" 'BEGIN { printf "%.2f", a }'; }
ratio() { [[ $1 == - || $2 == - ]] && echo - || awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
kib() { [[ $1 == - ]] && echo - || awk -v a="$1" 'BEGIN { printf "%.0f", a }'; }
delta() { [[ $1 == - || $2 == - ]] && echo - || awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.2f", a - b }'; }

echo
row() { printf '%-5s %-8s %-4s %8s %8s %7s %9s %9s %6s %8s %7s %8s %10s %9s %9s %6s\n' "$@"; }
row rate queue dir ping_idl idle diff ping_load loaded ratio loadP90 jitter tcp_rtt iperf3_Mbps off_Mbps on_Mbps on/off
for c in $cases; do
  for q in $queues; do
    for d in $dirs; do
      pi=$(fig "$c" "$q" "$d" ping_idle) ci=$(fig "$c" "$q" "$d" idle)
      pl=$(fig "$c" "$q" "$d" ping_loaded) cl=$(fig "$c" "$q" "$d" loaded)
      off=$(fig "$c" "$q" "$d" mbps_off) on=$(fig "$c" "$q" "$d" mbps_on)
      row "$c" "$q" "$d" "$(num "$pi")" "$(num "$ci")" "$(delta "$ci" "$pi")" "$(num "$pl")" "$(num "$cl")" \
        "$(ratio "$cl" "$pl")" "$(num "$(fig "$c" "$q" "$d" loadedP90)")" "$(num "$(fig "$c" "$q" "$d" jitter)")" \
        "$(num "$(fig "$c" "$q" "$d" loadedTcpRtt)")" "$(num "$(fig "$c" "$q" "$d" iperf3_mbps)")" \
        "$(num "$off")" "$(num "$on")" "$(ratio "$on" "$off")"
    done
  done
done
echo
echo "Link: tbf at RATE Mbit/s on both veth ends, bucket 2 ms of traffic, latency ${tbf_latency} ms;"
echo "      fq_codel: under the tbf; congestion control cubic; medians of $repeat round(s); all times in ms."
echo "ping_idl: median of ping -i 0.1 -c 30 on the idle link; idle: the program's idle figure"
echo "          (the median of its connections' warm-up probes), diff = idle - ping_idl."
echo "ping_load: median of ping -i 0.1 from 1 s to 6 s into iperf3 -P 8 -t 7 loading the direction;"
echo "          loaded, loadP90, jitter, tcp_rtt: the program's figures, ratio = loaded / ping_load."
echo "iperf3_Mbps: that iperf3 run's receiver figure; off_Mbps, on_Mbps: the program's result with"
echo "          KESTRIX_SPEEDTEST_LATENCY unset and =1, on/off their ratio."

echo
qrow() { printf '%-5s %-8s %-4s %9s %8s %9s %8s %9s %8s %11s %9s %9s %9s\n' "$@"; }
qrow rate queue dir ping_ip1-6 KiB_1-6 ping_ip0-5 KiB_0-5 ping_self KiB_self loaded_self ratio self/ip0-5 self/ip1-6
for c in $cases; do
  for q in $queues; do
    for d in $dirs; do
      pl=$(fig "$c" "$q" "$d" ping_loaded) p5=$(fig "$c" "$q" "$d" ping_load05)
      ps=$(fig "$c" "$q" "$d" ping_self) ls=$(fig "$c" "$q" "$d" loaded_self)
      qrow "$c" "$q" "$d" "$(num "$pl")" "$(kib "$(fig "$c" "$q" "$d" q_loaded)")" "$(num "$p5")" \
        "$(kib "$(fig "$c" "$q" "$d" q_load05)")" "$(num "$ps")" "$(kib "$(fig "$c" "$q" "$d" q_self)")" "$(num "$ls")" \
        "$(ratio "$ls" "$ps")" "$(ratio "$ps" "$p5")" "$(ratio "$ps" "$pl")"
    done
  done
done
echo
echo "The bottleneck queue: the sending side's tbf backlog sampled every 100 ms (KiB_*: its mean)."
echo "ping_ip1-6, KiB_1-6: ping -i 0.1 and the backlog from 1 s to 6 s into iperf3's load (ping_load above);"
echo "          ping_ip0-5, KiB_0-5: the same from the load's start for 5 s, the span of the load that a"
echo "          download's window covers (it opens at the first byte)."
echo "ping_self, KiB_self: the same over the window (the last 5 s) of a third run of the program, option"
echo "          on; loaded_self: that run's loaded figure, ratio = loaded_self / ping_self. self/ip*: how"
echo "          the queue the program's own load builds compares with iperf3's, ping_self / ping_ip*."
