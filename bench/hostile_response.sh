#!/usr/bin/env bash
# The client's peak memory and time to its failure line against a hostile
# service on loopback that answers every download with chunked framing that
# never ends (64 MiB of chunk extension, quoted extension, chunk-size digits
# or trailer), next to a normal run against the local service. One connection.
#   bench/hostile_response.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
client="$build/kestrix-speedtest"
source bench/scratch.sh

measure() {  # name url -> one table row
  local start end
  start=$(date +%s.%N)
  KESTRIX_SPEEDTEST_URL=$2 KESTRIX_SPEEDTEST_CONNECTIONS=1 \
    /usr/bin/time -f '%M' -o "$work/time" timeout 30 "$client" down >/dev/null 2>"$work/err" || true
  end=$(date +%s.%N)
  printf '%-22s %10s KiB %6.1f s  %s\n' "$1" "$(tail -1 "$work/time")" "$(echo "$end - $start" | bc)" \
    "$(grep -v '^Command' "$work/err" | head -1 | sed "s|GET [^ ]*: ||" | cut -c1-100)"
}

"$build/kestrix-speedtest-server" --listen 127.0.0.1 --port 0 --threads 1 >"$work/server.out" &
server_pid=$!
measure "normal run" "$(service_url "$work/server.out")"
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true

for kind in extension quoted digits trailer; do
  python3 - "$kind" >"$work/port" <<'PY' &
import socket, sys, threading
kind = sys.argv[1]
head = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
start, fill = {"extension": (b"1;e=", b"e"), "quoted": (b"1;q=\"", b"q"),
               "digits": (b"", b"0"), "trailer": (b"2\r\nok\r\n0\r\nX-T: ", b"t")}[kind]
piece = fill * 65536
def serve(c):
    data = b""
    try:
        while True:
            while b"\r\n\r\n" not in data:
                more = c.recv(65536)
                if not more:
                    return
                data += more
            line, _, data = data.partition(b"\r\n\r\n")
            if b" /latency" in line.split(b"\r\n")[0]:
                c.sendall(b"HTTP/1.1 204 No Content\r\n\r\n")
                continue
            c.sendall(head + start)
            for _ in range(1024):  # 64 MiB, then silence
                c.sendall(piece)
            c.recv(1)
    except OSError:
        pass
    finally:
        c.close()
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(16)
print(s.getsockname()[1], flush=True)
while True:
    conn, _ = s.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
PY
  server_pid=$!
  for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.05; done
  measure "endless $kind" "http://127.0.0.1:$(cat "$work/port")"
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
  : >"$work/port"
done
