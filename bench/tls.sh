#!/usr/bin/env bash
# https through the client, side by side: throughput, the client's CPU seconds
# per GB and its peak memory, at 8 and 16 connections, for each client binary
# given (say one built from an older commit and the current one), against the
# local service over TLS on loopback. The client is pinned to 2 cores. The
# "masked" rows hide the CPU's AES and carry-less multiply instructions from
# OpenSSL, as on CPUs without them; the ":~0" keeps the extended features
# (AVX2 and others) visible, which a mask without it would hide as well. Compare the ratios in one run, not absolute figures (the
# machine is shared).
#   bench/tls.sh [client-binary...]     (default: build/release/kestrix-speedtest)
# CPU per GB divides the client's whole CPU time by the bytes it reports, so
# the figure includes the start, the handshakes and the latency probes.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/figures.sh
build=${BUILD:-build/release}
clients=("$@")
[[ ${#clients[@]} -eq 0 ]] && clients=("$build/kestrix-speedtest")
server_bin=${SERVER:-$build/kestrix-speedtest-server}
cores=${CORES:-0,1}

source bench/scratch.sh

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
"$server_bin" --listen 127.0.0.1 --port 0 --threads 2 --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" \
  >"$work/server.out" &
port=$(service_url "$work/server.out" | sed -n 's/.*:\([0-9]*\).*/\1/p')
url="https://localhost:$port"

run() {  # binary direction connections aesmask -> "mbps cpu_s_per_gb peak_kib"
  local bin=$1 dir=$2 conns=$3 mask=$4
  env SSL_CERT_FILE="$work/cert.pem" KESTRIX_SPEEDTEST_URL=$url KESTRIX_SPEEDTEST_CONNECTIONS=$conns \
    ${mask:+OPENSSL_ia32cap=$mask} \
    /usr/bin/time -f '%U %S %M' -o "$work/time" taskset -c "$cores" "$bin" "$dir" --json >"$work/json"
  figures "$work/json" "$work/time"
}

printf '%-28s %-5s %5s %-7s %10s %10s %10s\n' client dir conns aes Mbps cpu_s/GB peak_KiB
for conns in 8 16; do
  for dir in down up; do
    for mask in "" "~0x200000200000000:~0"; do
      for bin in "${clients[@]}"; do
        read -r mbps cpu peak < <(run "$bin" "$dir" "$conns" "$mask")
        printf '%-28s %-5s %5d %-7s %10.0f %10.3f %10d\n' "$(basename "$(dirname "$bin")")/$(basename "$bin")" \
          "$dir" "$conns" "$([[ -n $mask ]] && echo masked || echo native)" "$mbps" "$cpu" "$peak"
      done
    done
  done
done
echo "client pinned to cores $cores, threads=${KESTRIX_SPEEDTEST_THREADS:-2}; service: $server_bin"
