#!/usr/bin/env bash
# The main job: set up, build, start the speed-test service on loopback, run a
# download and an upload test against it (live readings, then the result),
# and stop the service.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -Wno-dev >/dev/null
cmake --build build/release -j "$(nproc)" --target kestrix-speedtest kestrix-speedtest-server

ready=$(mktemp)
./build/release/kestrix-speedtest-server --listen 127.0.0.1 --port 0 >"$ready" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -f "$ready"' EXIT
for _ in $(seq 200); do grep -q '^listening on ' "$ready" && break; sleep 0.05; done
url=$(sed -n 's/^listening on //p' "$ready")
[[ -n "$url" ]] || { echo "the speed-test service did not start" >&2; exit 1; }
echo "speed-test service at $url"

./build/release/kestrix-speedtest --version
export KESTRIX_SPEEDTEST_URL=$url
for direction in down up; do
  echo "== kestrix-speedtest $direction (Mbit/s, a reading every 250 ms, the last line is the result)"
  ./build/release/kestrix-speedtest "$direction"
done
