#!/usr/bin/env bash
# What the client costs on loopback, two builds side by side with iperf3 and
# `openssl speed` in the same run: throughput, the client's CPU seconds per GB
# and its peak memory, over http, over http to a minimal receiver (uploads),
# over https and over https with the CPU's AES instructions hidden from
# OpenSSL, both directions, at 8 and 16 connections, with the client pinned
# to two cores and to one. The services and the iperf3 server run pinned to
# other cores. Prints one table of medians with after/before ratios, the
# ratios to iperf3 and to the cipher alone, and the goals; nothing here
# passes or fails.
#
#   bench/efficiency.sh [--before DIR] [--after DIR] [--rounds N] [--conns "8 16"]
#                       [--pins "2 1"] [--kinds "http sink https noaes noext iperf3"]
#                       [--dirs "down up"] [--raw FILE]
#
#   --before, --after  directories holding kestrix-speedtest and
#              kestrix-speedtest-server (default for both: build/release;
#              with the same directory twice the ratios read about 1)
#   --rounds   rounds of everything, interleaved (each round runs every case
#              once for each build, alternating which goes first); medians
#   --pins     client pinnings: 2 = two cores, 1 = one core
#   --raw      also write every single figure to FILE
#   sink       the client's uploads to bench/upload_sink (a blocking thread
#              per connection, nothing else), built next to the after build
#              with -DKST_BENCH=ON; no download rows
#   CLIENT_CORES="2,3" SERVER_CORES="4,5,6,7" choose the cores (the one-core
#   pinning takes the first of CLIENT_CORES); each service runs one thread
#   per server core, so that over https the client, not the service's
#   encryption, sets the pace.
#   noaes hides the AES and carry-less multiply instructions from OpenSSL
#   (OPENSSL_ia32cap=~0x200000200000000:~0), as on a CPU without them; noext
#   is the older mask without ":~0", which also hides every extended
#   feature (AVX2, BMI2, ADX, SHA) and so slows ChaCha20-Poly1305 as well.
#
# One round of everything takes about 8 minutes (64 runs of about 7 s).
# CPU per GB divides all of the client's CPU time (user + system, start and
# warm-up included, from GNU time) by the bytes it reports; for iperf3 the
# same GNU time figures of its client's whole process over the bytes that
# client moved. Peak memory is GNU time's maximum resident set size. The
# cipher's cost per GB is `openssl speed -evp` on one of the client's cores
# (16 KiB blocks, one run per round): AES-256-GCM for https, and
# ChaCha20-Poly1305 under the noaes mask, the suites the client chooses.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/figures.sh

after=build/release
before=""
rounds=1
conns_list="8 16"
pins="2 1"
kinds="http sink https noaes iperf3"
dirs="down up"
raw_copy=""
while [[ $# -gt 0 ]]; do
  case $1 in
    --before) before=$2; shift 2 ;;
    --after) after=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --conns) conns_list=$2; shift 2 ;;
    --pins) pins=$2; shift 2 ;;
    --kinds) kinds=$2; shift 2 ;;
    --dirs) dirs=$2; shift 2 ;;
    --raw) raw_copy=$2; shift 2 ;;
    -h|--help) sed -n '2,/^[^#]/{/^#/p}' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "efficiency: unknown argument: $1" >&2; exit 2 ;;
  esac
done
before=${before:-$after}
[[ $rounds =~ ^[1-9][0-9]?$ ]] || { echo "efficiency: --rounds wants 1..99" >&2; exit 2; }
for c in $conns_list; do [[ $c =~ ^([1-9]|1[0-6])$ ]] || { echo "efficiency: bad connections '$c' (1..16)" >&2; exit 2; }; done
for p in $pins; do [[ $p == 1 || $p == 2 ]] || { echo "efficiency: bad pinning '$p' (1 or 2)" >&2; exit 2; }; done
for k in $kinds; do
  [[ $k =~ ^(http|sink|https|noaes|noext|iperf3)$ ]] ||
    { echo "efficiency: bad kind '$k' (http sink https noaes noext iperf3)" >&2; exit 2; }
done
for d in $dirs; do [[ $d == down || $d == up ]] || { echo "efficiency: bad direction '$d'" >&2; exit 2; }; done
client_cores=${CLIENT_CORES:-2,3}
server_cores=${SERVER_CORES:-4,5,6,7}
server_threads=$(taskset -c "$server_cores" nproc)
one_core=${client_cores%%,*}

for d in "$before" "$after"; do
  [[ -x $d/kestrix-speedtest && -x $d/kestrix-speedtest-server ]] ||
    { echo "efficiency: no kestrix-speedtest and kestrix-speedtest-server in $d (build them first)" >&2; exit 1; }
done
[[ -x /usr/bin/time ]] || { echo "efficiency: needs GNU time (bash scripts/setup.sh --bench)" >&2; exit 1; }
command -v taskset >/dev/null || { echo "efficiency: needs taskset (util-linux)" >&2; exit 1; }
sink_bin=$after/bench/upload_sink
if [[ " $kinds " == *" sink "* && ! -x $sink_bin ]]; then
  echo "efficiency: no $sink_bin (configure with -DKST_BENCH=ON and build upload_sink); no sink rows" >&2
  kinds=${kinds//sink/}
fi
if [[ " $kinds " == *" iperf3 "* ]] && ! command -v iperf3 >/dev/null; then
  echo "efficiency: iperf3 not installed (bash scripts/setup.sh --bench); no iperf3 rows" >&2
  kinds=${kinds//iperf3/}
fi

work=$(mktemp -d /tmp/efficiency.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "efficiency: interrupted" >&2; exit 130' INT
trap 'exit 143' TERM HUP

wait_line() {  # FILE PATTERN: up to 5 s for a process to announce itself
  local _
  for _ in $(seq 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  return 1
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

# start_service NAME DIR [TLS]: the build's service on 127.0.0.1, pinned;
# its URL into $work/NAME.url.
start_service() {
  local name=$1 dir=$2 tls=${3:-} extra=()
  [[ -n $tls ]] && extra=(--tls-cert "$work/cert.pem" --tls-key "$work/key.pem")
  taskset -c "$server_cores" "$dir/kestrix-speedtest-server" --listen 127.0.0.1 --port 0 --threads "$server_threads" "${extra[@]}" \
    >"$work/$name.out" 2>&1 &
  pids+=($!)
  wait_line "$work/$name.out" listening ||
    { echo "efficiency: the $name service did not start: $(head -c 300 "$work/$name.out")" >&2; exit 1; }
  local port
  port=$(sed -n 's/^listening on .*:\([0-9]*\).*/\1/p' "$work/$name.out")
  if [[ -n $tls ]]; then echo "https://localhost:$port" >"$work/$name.url"; else echo "http://127.0.0.1:$port" >"$work/$name.url"; fi
}
start_service before_http "$before"
start_service before_https "$before" tls
start_service after_http "$after"
start_service after_https "$after" tls

if [[ " $kinds " == *" sink "* ]]; then
  taskset -c "$server_cores" "$sink_bin" >"$work/sink.out" 2>&1 &
  pids+=($!)
  wait_line "$work/sink.out" listening || { echo "efficiency: upload_sink did not start" >&2; exit 1; }
  echo "http://127.0.0.1:$(sed -n 's/^listening on .*:\([0-9]*\).*/\1/p' "$work/sink.out")" >"$work/sink.url"
fi

iperf_port=$((20000 + RANDOM % 20000))
if [[ " $kinds " == *" iperf3 "* ]]; then
  taskset -c "$server_cores" iperf3 -s --forceflush -B 127.0.0.1 -p "$iperf_port" >"$work/iperf_server.out" 2>&1 &
  pids+=($!)
  wait_line "$work/iperf_server.out" "Server listening" || { echo "efficiency: iperf3 -s did not start" >&2; exit 1; }
fi

cores_for() { [[ $1 == 2 ]] && echo "$client_cores" || echo "$one_core"; }

# ours BUILD KIND DIR CONNS PIN -> "mbps cpu_s_per_gb peak_kib" (dashes when it failed)
ours() {
  local build=$1 kind=$2 dir=$3 conns=$4 pin=$5 proto=http env_extra=()
  [[ $kind != http && $kind != sink ]] && proto=https
  [[ $proto == https ]] && env_extra+=(SSL_CERT_FILE="$work/cert.pem")
  [[ $kind == noaes ]] && env_extra+=(OPENSSL_ia32cap="~0x200000200000000:~0")
  [[ $kind == noext ]] && env_extra+=(OPENSSL_ia32cap="~0x200000200000000")
  local bin=$before url_file=$work/${build}_$proto.url
  [[ $build == after ]] && bin=$after
  [[ $kind == sink ]] && url_file=$work/sink.url
  if ! env -u HTTP_PROXY -u http_proxy -u HTTPS_PROXY -u https_proxy "${env_extra[@]}" \
      KESTRIX_SPEEDTEST_URL="$(cat "$url_file")" KESTRIX_SPEEDTEST_CONNECTIONS="$conns" \
      timeout 40 /usr/bin/time -f '%U %S %M' -o "$work/time" taskset -c "$(cores_for "$pin")" \
      "$bin/kestrix-speedtest" "$dir" --json >"$work/json" 2>"$work/json.err"; then
    echo "efficiency: $build $kind $dir $conns conns failed: $(head -c 200 "$work/json.err")" >&2
    echo "- - -"
    return
  fi
  figures "$work/json" "$work/time"
}

# iperf DIR CONNS PIN -> the same figures for iperf3 -P CONNS (receiver's rate)
iperf() {
  local dir=$1 conns=$2 pin=$3 rev=()
  [[ $dir == down ]] && rev=(-R)
  if ! timeout 30 /usr/bin/time -f '%U %S %M' -o "$work/time" taskset -c "$(cores_for "$pin")" \
      iperf3 -c 127.0.0.1 -p "$iperf_port" -P "$conns" -t 5 -J "${rev[@]}" >"$work/iperf.json" 2>"$work/iperf.err"; then
    echo "efficiency: iperf3 $dir $conns failed: $(head -c 200 "$work/iperf.err")" >&2
    echo "- - -"
    return
  fi
  local mbps bytes user sys peak
  read -r mbps bytes < <(python3 -c '
import json, sys
e = json.load(open(sys.argv[1]))["end"]
moved = e["sum_received"]["bytes"] if sys.argv[2] == "down" else e["sum_sent"]["bytes"]
print(e["sum_received"]["bits_per_second"] / 1e6, moved)' "$work/iperf.json" "$dir")
  read -r user sys peak <"$work/time"
  awk -v m="$mbps" -v b="$bytes" -v u="$user" -v s="$sys" -v p="$peak" \
    'BEGIN { printf "%.1f %.4f %d\n", m, (b > 0 ? (u + s) / (b / 1e9) : 0), p }'
}

# cipher NAME MASK -> "MBps cpu_s_per_gb": `openssl speed -evp NAME` on one
# client core, 16 KiB blocks, under OPENSSL_ia32cap=MASK when one is given.
cipher() {
  local name=$1 mask=$2 env_extra=()
  [[ -n $mask ]] && env_extra+=(OPENSSL_ia32cap="$mask")
  env "${env_extra[@]}" taskset -c "$one_core" openssl speed -evp "$name" -bytes 16384 -seconds 2 2>/dev/null |
    awk 'END { v = $NF; sub(/k$/, "", v); if (v + 0 > 0) printf "%.1f %.4f\n", v / 1000, 1e6 / v; else print "- -" }'
}

raw="$work/raw"  # kind dir conns pin build mbps cpu_per_gb peak_kib
: >"$raw"
total=0
for k in $kinds; do for d in $dirs; do for _ in $conns_list; do for _ in $pins; do
  if [[ $k == iperf3 ]]; then total=$((total + 1)); elif [[ $k != sink || $d == up ]]; then total=$((total + 2)); fi
done; done; done; done
echo "efficiency: load before: $(uptime)" >&2
for ((r = 1; r <= rounds; r++)); do
  done_runs=0
  # The cipher alone, once a round, on the same cores as the client.
  [[ " $kinds " == *" https "* ]] && echo "cipher-aes - - - cipher $(cipher aes-256-gcm "") -" >>"$raw"
  [[ " $kinds " == *" noaes "* ]] &&
    echo "cipher-chacha - - - cipher $(cipher chacha20-poly1305 "~0x200000200000000:~0") -" >>"$raw"
  for pin in $pins; do
    for conns in $conns_list; do
      for dir in $dirs; do
        for k in $kinds; do
          if [[ $k == iperf3 ]]; then
            echo "$k $dir $conns $pin iperf3 $(iperf "$dir" "$conns" "$pin")" >>"$raw"
            done_runs=$((done_runs + 1))
            continue
          fi
          [[ $k == sink && $dir == down ]] && continue
          # Alternate which build goes first, so neither always meets the
          # machine as the other left it.
          order="before after"
          (( (r + done_runs / 2) % 2 == 0 )) && order="after before"
          for b in $order; do
            echo "$k $dir $conns $pin $b $(ours "$b" "$k" "$dir" "$conns" "$pin")" >>"$raw"
          done
          done_runs=$((done_runs + 2))
        done
      done
    done
    echo "efficiency: round $r/$rounds: $done_runs/$total runs" >&2
  done
done
[[ -z $raw_copy ]] || cp "$raw" "$raw_copy"
echo "efficiency: load after: $(uptime)" >&2

# median KIND DIR CONNS PIN BUILD FIELD(6 mbps, 7 cpu, 8 peak)
median() {
  awk -v k="$1" -v d="$2" -v c="$3" -v p="$4" -v b="$5" -v f="$6" \
    '$1 == k && $2 == d && $3 == c && $4 == p && $5 == b && $f != "-" { print $f }' "$raw" | sort -g |
    awk '{ a[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}
ratio() { [[ $1 == - || $2 == - ]] && echo - || awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
num() { [[ $1 == - ]] && echo - || awk -v a="$1" -v f="$2" 'BEGIN { printf f, a }'; }

# The cipher's CPU seconds per GB that a kind's rows are held against.
cipher_cost() {
  case $1 in
    https) median cipher-aes - - - cipher 7 ;;
    noaes) median cipher-chacha - - - cipher 7 ;;
    *) echo - ;;
  esac
}

row() { printf '%-6s %-4s %5s %4s | %8s %8s %5s | %7s %7s %5s | %8s %8s %5s | %6s %6s %6s\n' "$@"; }
goals=()
echo
row kind dir conns pin Mbps_bef Mbps_aft a/b s/GB_bef s/GB_aft a/b KiB_bef KiB_aft a/b Mbps/i s/GB/i s/GB/c
for pin in $pins; do
  for conns in $conns_list; do
    for dir in $dirs; do
      im=$(median iperf3 "$dir" "$conns" "$pin" iperf3 6) ic=$(median iperf3 "$dir" "$conns" "$pin" iperf3 7)
      for k in $kinds; do
        if [[ $k == iperf3 ]]; then
          row iperf3 "$dir" "$conns" "$pin" - "$(num "$im" %.0f)" - - "$(num "$ic" %.3f)" - \
            - "$(median iperf3 "$dir" "$conns" "$pin" iperf3 8)" - - - -
          continue
        fi
        [[ $k == sink && $dir == down ]] && continue
        bm=$(median "$k" "$dir" "$conns" "$pin" before 6) am=$(median "$k" "$dir" "$conns" "$pin" after 6)
        bc=$(median "$k" "$dir" "$conns" "$pin" before 7) ac=$(median "$k" "$dir" "$conns" "$pin" after 7)
        bp=$(median "$k" "$dir" "$conns" "$pin" before 8) ap=$(median "$k" "$dir" "$conns" "$pin" after 8)
        im_=$im ic_=$ic
        [[ " $kinds " == *" iperf3 "* ]] || im_=- ic_=-
        ci=$(ratio "$ac" "$(cipher_cost "$k")")
        row "$k" "$dir" "$conns" "$pin" "$(num "$bm" %.0f)" "$(num "$am" %.0f)" "$(ratio "$am" "$bm")" \
          "$(num "$bc" %.3f)" "$(num "$ac" %.3f)" "$(ratio "$ac" "$bc")" \
          "$(num "$bp" %.0f)" "$(num "$ap" %.0f)" "$(ratio "$ap" "$bp")" \
          "$(ratio "$am" "$im_")" "$(ratio "$ac" "$ic_")" "$ci"
        # The goals: an upload over http costs at most iperf3's CPU per GB
        # (moonshot 0.7) at no lower a rate, with the service and with the
        # minimal receiver; https costs at most 1.6 times the cipher alone.
        case $k in
          http | sink) [[ $dir == up ]] && goals+=("$k $dir $conns $pin s/GB/i $(ratio "$ac" "$ic_") 1.00 0.70 Mbps/i $(ratio "$am" "$im_")") ;;
          https | noaes) goals+=("$k $dir $conns $pin s/GB/c $ci 1.60 - - -") ;;
        esac
      done
    done
  done
done
echo
printf '%-6s %-4s %5s %4s | %-6s %6s %6s %8s %-8s | %6s\n' kind dir conns pin ratio value goal moonshot verdict Mbps/i
for g in "${goals[@]}"; do
  read -r k d c p what value goal moon what2 rate <<<"$g"
  verdict=$(awk -v v="$value" -v g="$goal" -v m="$moon" -v r="$rate" 'BEGIN {
    if (v == "-") { print "n/a"; exit }
    ok = v <= g && (r == "-" || r >= 1); print (ok ? (m != "-" && v <= m ? "moonshot" : "met") : "not met") }')
  printf '%-6s %-4s %5s %4s | %-6s %6s %6s %8s %-8s | %6s\n' "$k" "$d" "$c" "$p" "$what" "$value" "$goal" "$moon" "$verdict" "$rate"
done
echo
echo "cipher alone (openssl speed -evp, 16 KiB, core $one_core): AES-256-GCM $(num "$(median cipher-aes - - - cipher 6)" %.0f) MB/s" \
  "= $(num "$(median cipher-aes - - - cipher 7)" %.3f) s/GB; ChaCha20-Poly1305 (noaes mask)" \
  "$(num "$(median cipher-chacha - - - cipher 6)" %.0f) MB/s = $(num "$(median cipher-chacha - - - cipher 7)" %.3f) s/GB"
echo "before: $before   after: $after   medians of $rounds round(s), interleaved"
echo "kind: http, sink (uploads to bench/upload_sink), https (the service over TLS), noaes (https with OPENSSL_ia32cap=~0x200000200000000:~0"
echo "      for the client: no AES instructions), noext (the mask without :~0, which also hides AVX2, BMI2,"
echo "      ADX and SHA), iperf3 (-P conns -t 5, receiver's rate; -R for down)"
echo "pin: the client on 2 cores ($client_cores) or 1 core ($one_core); services ($server_threads threads) and iperf3 -s on $server_cores"
echo "s/GB: the client's CPU seconds (user + system, whole run) per GB it moved; KiB: its peak RSS"
echo "a/b: after over before; Mbps/i and s/GB/i: after over iperf3 in the same pinning, connections, direction"
echo "s/GB/c: after over the cipher alone per GB (AES-256-GCM for https, ChaCha20-Poly1305 for noaes)"
echo "goals: http and sink uploads s/GB/i <= 1.00 (moonshot 0.70) with Mbps/i >= 1; https and noaes s/GB/c <= 1.60"
