#!/usr/bin/env bash
# Accuracy on a rate-limited link: the program next to iperf3 through the same
# tbf-shaped veth pair between two network namespaces, both directions, in one
# run. The upload is measured a second time through a small forwarding proxy
# (bench/forward_proxy.py), which makes the client count what the service
# acknowledged instead of what the kernel reports as acknowledged on its
# sockets. Prints one table; nothing here passes or fails.
#
#   bench/shaped_link.sh [--cases "20 200 20deep 200deep"] [--repeat N]
#                        [--protos "http https"] [--dirs "down up"] [--reference]
#                        [--connections N] [--page]
#                        [--omit S] [--cc NAME] [--raw FILE] [--build DIR] [--no-build]
#
#   --cases   link cases: RATE in Mbit/s; RATEdeep gives the tbf an 800 ms
#             queue (20 MB at 200 Mbit/s) instead of 50 ms
#   --repeat  measure every case N times and print the medians (default 1)
#   --protos  the program over http, https or both (default both); https runs
#             a second service with a throwaway self-signed certificate that
#             the client trusts through SSL_CERT_FILE
#   --dirs    directions to measure (default "down up")
#   --connections  the client's connections and iperf3's streams (default 8)
#   --reference  also measure the client against bench/reference_service.py,
#             a plain blocking sender, over http and (with https) over TLS
#             (needs python3)
#   --page    also run the service's browser page in headless Chromium
#             (bench/page_run.mjs; needs node, chromium and scripts/setup.sh's
#             npm ci) against the http service, and print its own table
#   --omit    iperf3 -O S: leave iperf3's first S seconds out (default 0)
#   --cc      congestion control of the link's routes (default cubic)
#   --raw     also write every single figure to FILE (case dir kind Mbps
#             queue-KiB mean-packet-bytes; kind: client (http), tls, ref,
#             reftls, iperf3, sent, acked)
#   --build   build directory (default build/release); --no-build uses it as is
#
# Needs root (network namespaces, tc); where namespaces cannot be created it
# says so and exits 0. Uses 198.18.0.1 (service side) and 198.18.0.2 (client
# side) only, inside namespaces it makes, and removes everything on any exit.
# About 70 s per case and round with both protocols.
set -euo pipefail
cd "$(dirname "$0")/.."

cases="20 200 20deep 200deep"
repeat=1
omit=0
cc=cubic
build=build/release
do_build=1
raw_copy=""
protos="http https"
dirs="down up"
reference=0
conns=8
page=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --cases) cases=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --omit) omit=$2; shift 2 ;;
    --cc) cc=$2; shift 2 ;;
    --raw) raw_copy=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --protos) protos=$2; shift 2 ;;
    --dirs) dirs=$2; shift 2 ;;
    --reference) reference=1; shift ;;
    --connections) conns=$2; shift 2 ;;
    --page) page=1; shift ;;
    --no-build) do_build=0; shift ;;
    -h|--help) sed -n '2,/^[^#]/{/^#/p}' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "shaped_link: unknown argument: $1" >&2; exit 2 ;;
  esac
done
[[ $repeat =~ ^[1-9][0-9]?$ ]] || { echo "shaped_link: --repeat wants 1..99" >&2; exit 2; }
[[ $conns =~ ^([1-9]|1[0-6])$ ]] || { echo "shaped_link: --connections wants 1..16" >&2; exit 2; }
[[ $omit =~ ^[0-9]$ ]] || { echo "shaped_link: --omit wants 0..9 seconds" >&2; exit 2; }
[[ $cc =~ ^[a-z0-9_]+$ ]] || { echo "shaped_link: bad --cc" >&2; exit 2; }
for p in $protos; do
  [[ $p == http || $p == https ]] || { echo "shaped_link: bad protocol '$p' (http or https)" >&2; exit 2; }
done
for d in $dirs; do
  [[ $d == down || $d == up ]] || { echo "shaped_link: bad direction '$d' (down or up)" >&2; exit 2; }
done
for c in $cases; do
  [[ $c =~ ^[1-9][0-9]{0,4}(deep)?$ ]] || { echo "shaped_link: bad case '$c' (RATE or RATEdeep)" >&2; exit 2; }
done

skip() { echo "shaped_link: skipped: $*"; exit 0; }

[[ $(id -u) -eq 0 ]] || skip "needs root to create network namespaces and qdiscs"

if [[ $do_build -eq 1 ]]; then
  bash scripts/setup.sh --bench
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$build" -j 4 kestrix-speedtest kestrix-speedtest-server >/dev/null
fi
command -v ip >/dev/null && command -v tc >/dev/null || skip "ip/tc not installed (bash scripts/setup.sh --bench)"
client_bin=$(realpath "$build/kestrix-speedtest")
server_bin=$(realpath "$build/kestrix-speedtest-server")
[[ -x $client_bin && -x $server_bin ]] || { echo "shaped_link: no programs in $build" >&2; exit 1; }
command -v iperf3 >/dev/null || skip "iperf3 not installed (bash scripts/setup.sh --bench)"
# The interpreter itself, not a wrapper script that would outlive a kill of its pid.
python=""
if [[ -x /usr/bin/python3 ]]; then
  python=/usr/bin/python3
elif command -v python3 >/dev/null; then
  python=$(python3 -c 'import sys; print(sys.executable)' 2>/dev/null || true)
fi

# Names unique to this run.
name=shaped_link tag="kst$$" srv_ip=198.18.0.1 cli_ip=198.18.0.2 net=198.18.0.0/30
source bench/veth_pair.sh
in_s tc qdisc add dev "$veth_s" root tbf rate 10mbit burst 16kb latency 50ms 2>"$work/err" ||
  skip "cannot attach a tbf qdisc ($(head -c 200 "$work/err"))"

# shape RATE_MBIT DEEP: tbf on the egress of both ends. The bucket holds 2 ms
# of traffic (at least 16 KiB); the queue holds 50 ms, or 800 ms when deep.
shape() {
  local rate=$1 deep=$2 burst queue=50ms
  burst=$(( rate * 1000000 / 8 / 500 ))
  (( burst < 16384 )) && burst=16384
  [[ $deep == 1 ]] && queue=800ms
  in_s tc qdisc replace dev "$veth_s" root tbf rate "${rate}mbit" burst "$burst" latency "$queue"
  in_c tc qdisc replace dev "$veth_c" root tbf rate "${rate}mbit" burst "$burst" latency "$queue"
}

# The service, the iperf3 server and the proxy live for the whole run; the
# shaping changes between cases, and every measurement opens new connections.
# Started with "ip netns exec" directly (no shell function, no wrapper), so
# that $! is the process itself, which exec replaces "ip" with.
ip netns exec "$ns_s" "$server_bin" --listen "$srv_ip" --port 0 --threads 2 >"$work/server.out" 2>&1 &
pids+=($!)
wait_line "$work/server.out" listening ||
  { echo "shaped_link: the service did not start: $(head -c 300 "$work/server.out")" >&2; exit 1; }
url=$(sed -n 's/^listening on //p' "$work/server.out")

# The same service over TLS, with a certificate for the service side's address.
tls_url=""
if [[ " $protos " == *" https "* ]]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=$srv_ip" \
    -addext "subjectAltName=IP:$srv_ip" -keyout "$work/key.pem" -out "$work/cert.pem" 2>"$work/err" ||
    { echo "shaped_link: cannot make a certificate: $(head -c 200 "$work/err")" >&2; exit 1; }
  ip netns exec "$ns_s" "$server_bin" --listen "$srv_ip" --port 0 --threads 2 \
    --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" >"$work/tls_server.out" 2>&1 &
  pids+=($!)
  wait_line "$work/tls_server.out" listening ||
    { echo "shaped_link: the https service did not start: $(head -c 300 "$work/tls_server.out")" >&2; exit 1; }
  tls_url=$(sed -n 's/^listening on //p' "$work/tls_server.out")
fi

# The plain reference sender, when asked for.
ref_url="" ref_tls_url=""
if [[ $reference -eq 1 ]]; then
  if [[ -n $python ]]; then
    ip netns exec "$ns_s" "$python" bench/reference_service.py --listen "$srv_ip" --port 0 >"$work/ref.out" 2>&1 &
    pids+=($!)
    wait_line "$work/ref.out" listening && ref_url=$(sed -n 's/^listening on //p' "$work/ref.out")
    if [[ -n $tls_url ]]; then
      ip netns exec "$ns_s" "$python" bench/reference_service.py --listen "$srv_ip" --port 0 \
        --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" >"$work/ref_tls.out" 2>&1 &
      pids+=($!)
      wait_line "$work/ref_tls.out" listening && ref_tls_url=$(sed -n 's/^listening on //p' "$work/ref_tls.out")
    fi
  fi
  [[ -n $ref_url ]] || echo "shaped_link: no reference service (needs python3); its column reads n/a" >&2
fi

iperf_port=5201
ip netns exec "$ns_s" iperf3 -s --forceflush -B "$srv_ip" -p "$iperf_port" >"$work/iperf_server.out" 2>&1 &
pids+=($!)
wait_line "$work/iperf_server.out" "Server listening" || { echo "shaped_link: iperf3 -s did not start" >&2; exit 1; }

proxy=""
if [[ -n $python ]]; then
  ip netns exec "$ns_c" "$python" bench/forward_proxy.py --listen 127.0.0.1 --port 0 >"$work/proxy.out" 2>&1 &
  pids+=($!)
  if wait_line "$work/proxy.out" listening; then
    proxy="http://$(sed -n 's/^listening on //p' "$work/proxy.out")"
  else
    echo "shaped_link: the forwarding proxy did not start; no acknowledgement-counted row" >&2
  fi
fi

unset_proxy=(-u HTTP_PROXY -u http_proxy -u HTTPS_PROXY -u https_proxy -u NO_PROXY -u no_proxy -u REQUEST_METHOD)

# client DIR [PROXY_URL]: Mbps into $work/value, or "-" when the run failed
# (or, through the proxy, when the proxy saw no connection of it). The
# service's URL is $target (plain http unless changed).
target=""
client() {
  local dir=$1 via=${2:-} extra=() before=0 v=-
  [[ $target == https:* ]] && extra=(SSL_CERT_FILE="$work/cert.pem")
  if [[ -n $via ]]; then
    extra+=(HTTP_PROXY="$via")
    before=$(grep -c '^upstream' "$work/proxy.out" || true)
  fi
  if run_bg "$work/client.out" timeout 40 ip netns exec "$ns_c" env "${unset_proxy[@]}" "${extra[@]}" \
      KESTRIX_SPEEDTEST_URL="$target" KESTRIX_SPEEDTEST_CONNECTIONS="$conns" "$client_bin" "$dir" --json; then
    v=$(sed -n 's/.*"mbps":\([0-9.e+-]*\).*/\1/p' "$work/client.out")
    if [[ -n $via ]] && (( $(grep -c '^upstream' "$work/proxy.out" || true) <= before )); then
      echo "shaped_link: client $dir did not go through the proxy" >&2
      v=-
    fi
  else
    echo "shaped_link: client $dir $target${via:+ via proxy} failed: $(head -c 300 "$work/client.out.err")" >&2
  fi
  echo "${v:--}" >"$work/value"
}

# page_client DIR: the browser page's Mbps against the http service into
# $work/value, or "-" when the run failed.
page_client() {
  local v=-
  if run_bg "$work/page.out" timeout 60 ip netns exec "$ns_c" env "${unset_proxy[@]}" \
      node bench/page_run.mjs "$url/" "$1" "$conns"; then
    v=$(sed -n 's/.*"mbps":\([0-9.e+-]*\).*/\1/p' "$work/page.out")
  else
    echo "shaped_link: page $1 failed: $(tail -c 300 "$work/page.out.err")" >&2
  fi
  echo "${v:--}" >"$work/value"
}

# iperf ARGS...: the receiver's Mbps into $work/value and the sender's (what
# was written into the sockets) into $work/sent; "-" when it failed.
iperf() {
  run_bg "$work/iperf.out" timeout 30 ip netns exec "$ns_c" \
    iperf3 -c "$srv_ip" -p "$iperf_port" -P "$conns" -t 5 -O "$omit" -f k "$@" || true
  pick() {
    # The [SUM] line, or with one stream that stream's own line.
    awk -v k="$1" '$0 ~ k && $1 ~ /^\[/ { for (i = 1; i < NF; i++) if ($(i + 1) == "Kbits/sec") {
        if ($1 == "[SUM]") s = $i / 1000; else one = $i / 1000 } }
      END { v = (s != "" ? s : one); print (v == "" ? "-" : v) }' "$work/iperf.out"
  }
  pick sender >"$work/sent"
  pick receiver >"$work/value"
  if [[ $(cat "$work/value") == - ]]; then
    echo "shaped_link: iperf3 $* failed: $(tail -n 2 "$work/iperf.out" "$work/iperf.out.err" | tr '\n' ' ')" >&2
  fi
}

# The sending side's tbf backlog, sampled every 100 ms while a measurement
# runs: shows how deep the queue really got.
sampler=""
start_sampler() {  # DIR
  local ns=$ns_c dev=$veth_c
  [[ $1 == down ]] && ns=$ns_s dev=$veth_s
  (
    while :; do
      ip netns exec "$ns" tc -j -s qdisc show dev "$dev" 2>/dev/null |
        grep -o '"backlog":[0-9]*' | head -n 1 | cut -d: -f2 || true
      sleep 0.1
    done
  ) >"$work/backlog" 2>/dev/null &
  sampler=$!
  pids+=("$sampler")
}
stop_sampler() {  # -> the peak backlog in KiB into $work/peak
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  forget "$sampler"
  sort -n "$work/backlog" | tail -n 1 | awk '{ printf "%d\n", $1 / 1024 } END { if (NR == 0) print "-" }' >"$work/peak"
}

# sent_totals DIR: "bytes packets" the sending side's tbf has passed so far.
sent_totals() {
  local ns=$ns_c dev=$veth_c
  [[ $1 == down ]] && ns=$ns_s dev=$veth_s
  ip netns exec "$ns" tc -j -s qdisc show dev "$dev" 2>/dev/null |
    sed -n 's/.*"bytes":\([0-9]*\),"packets":\([0-9]*\).*/\1 \2/p' | head -n 1
}

# One line per figure: case direction kind Mbps peak-backlog-KiB and the mean
# size of the packets the sending side passed during the run (bytes).
raw="$work/raw"
: >"$raw"
measure() {  # CASE DIR KIND COMMAND...
  local c=$1 d=$2 k=$3 b0 p0 b1 p1
  shift 3
  read -r b0 p0 < <(sent_totals "$d") || true
  start_sampler "$d"
  "$@"
  stop_sampler
  read -r b1 p1 < <(sent_totals "$d") || true
  echo "$c $d $k $(cat "$work/value") $(cat "$work/peak") $(awk -v b0="${b0:-0}" -v p0="${p0:-0}" \
    -v b1="${b1:-0}" -v p1="${p1:-0}" 'BEGIN { print (p1 > p0 ? int((b1 - b0) / (p1 - p0)) : "-") }')" >>"$raw"
}

for ((r = 1; r <= repeat; r++)); do
  for c in $cases; do
    rate=${c%deep} deep=0
    [[ $c == *deep ]] && deep=1
    shape "$rate" "$deep"
    sleep 0.5
    for d in $dirs; do
      target=$url
      [[ " $protos " == *" http "* ]] && measure "$c" "$d" client client "$d"
      target=$tls_url
      [[ -n $tls_url ]] && measure "$c" "$d" tls client "$d"
      target=$ref_url
      [[ -n $ref_url ]] && measure "$c" "$d" ref client "$d"
      target=$ref_tls_url
      [[ -n $ref_tls_url ]] && measure "$c" "$d" reftls client "$d"
      [[ $page -eq 0 ]] || measure "$c" "$d" page page_client "$d"
      if [[ $d == down ]]; then
        measure "$c" down iperf3 iperf -R
      else
        measure "$c" up iperf3 iperf
        echo "$c up sent $(cat "$work/sent") -" >>"$raw"
        target=$url
        [[ -z $proxy || " $protos " != *" http "* ]] || measure "$c" up acked client up "$proxy"
      fi
    done
    echo "shaped_link: round $r/$repeat, case $c done" >&2
  done
done

[[ -z $raw_copy ]] || cp "$raw" "$raw_copy"

# Medians of the successful runs ("-" when none succeeded).
median() {
  awk -v c="$1" -v d="$2" -v k="$3" '$1 == c && $2 == d && $3 == k && $4 != "-" { print $4 }' "$raw" | sort -g |
    awk '{ a[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}
# The largest backlog seen during the program's runs of that case and direction.
peak() {
  awk -v c="$1" -v d="$2" '$1 == c && $2 == d && ($3 == "client" || $3 == "tls" || $3 == "acked") && $5 != "-" {
    if ($5 + 0 > m) m = $5 + 0; n++ } END { print (n ? m : "-") }' "$raw"
}
fmt() { [[ $1 == - || $1 == n/a ]] && echo "$1" || awk -v a="$1" 'BEGIN { printf "%.2f", a }'; }
ratio() { [[ $1 == - || $1 == n/a || $2 == - ]] && echo - || awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }

echo
row() { printf '%-8s %-4s %11s %9s %6s %10s %6s %10s %6s %9s %6s %8s %6s %9s %6s %9s\n' "$@"; }
row case dir iperf3_Mbps http_Mbps ratio https_Mbps ratio acked_Mbps ratio sent_Mbps ratio ref_Mbps ratio reftls_Mbps ratio \
  queue_KiB
for c in $cases; do
  for d in $dirs; do
    im=$(median "$c" "$d" iperf3) cm=n/a tm=n/a am=- sm=- rm=n/a rtm=n/a
    [[ " $protos " == *" http "* ]] && cm=$(median "$c" "$d" client)
    [[ -n $tls_url ]] && tm=$(median "$c" "$d" tls)
    [[ -n $ref_url ]] && rm=$(median "$c" "$d" ref)
    [[ -n $ref_tls_url ]] && rtm=$(median "$c" "$d" reftls)
    if [[ $d == up ]]; then
      am=n/a
      [[ -z $proxy || $cm == n/a ]] || am=$(median "$c" up acked)
      sm=$(median "$c" up sent)
    fi
    row "$c" "$d" "$(fmt "$im")" "$(fmt "$cm")" "$(ratio "$cm" "$im")" "$(fmt "$tm")" "$(ratio "$tm" "$im")" \
      "$(fmt "$am")" "$(ratio "$am" "$im")" "$(fmt "$sm")" "$(ratio "$sm" "$im")" \
      "$(fmt "$rm")" "$(ratio "$rm" "$im")" "$(fmt "$rtm")" "$(ratio "$rtm" "$im")" "$(peak "$c" "$d")"
  done
done
echo
echo "Link: tbf on both veth ends, bucket 2 ms of traffic, queue 50 ms (deep: 800 ms);"
echo "      congestion control $cc; medians of $repeat run(s); ratios are against iperf3_Mbps."
echo "http, https: kestrix-speedtest {down,up} --json, $conns connections, against the service"
echo "        over http and over https (up: counted from the kernel's acknowledged bytes"
echo "        on its sockets, scaled for TLS framing over https)."
echo "iperf3: iperf3 -P $conns -t 5 -O $omit, receiver figure (-R for down)."
if [[ -n $proxy ]]; then
  echo "acked:  the same upload through a forwarding proxy on the client side's loopback"
  echo "        (HTTP_PROXY), so counted from the service's acknowledgements."
else
  echo "acked:  n/a, no python3 for the forwarding proxy."
fi
echo "sent:   iperf3's sender figure, what it wrote into its sockets, buffered bytes included."
echo "ref:    the http client against bench/reference_service.py (--reference), a plain"
echo "        blocking sender with default socket buffers; reftls: the https client against"
echo "        the same sender over TLS (Python's ssl module)."
echo "queue_KiB: peak tbf backlog on the sending side during the program's runs."
if [[ $page -eq 1 ]]; then
  echo
  prow() { printf '%-8s %-4s %11s %9s %9s %11s %9s\n' "$@"; }
  prow case dir iperf3_Mbps http_Mbps page_Mbps page/iperf3 page/http
  for c in $cases; do
    for d in $dirs; do
      im=$(median "$c" "$d" iperf3) cm=$(median "$c" "$d" client) pm=$(median "$c" "$d" page)
      prow "$c" "$d" "$(fmt "$im")" "$(fmt "$cm")" "$(fmt "$pm")" "$(ratio "$pm" "$im")" "$(ratio "$pm" "$cm")"
    done
  done
  echo
  echo "page:   the service's browser page in headless Chromium (bench/page_run.mjs) against the"
  echo "        http service, asked for $conns connections (a browser holds at most 6 to one"
  echo "        site); up: counted from the service's acknowledgements."
fi
