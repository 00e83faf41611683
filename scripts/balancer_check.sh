#!/usr/bin/env bash
# Puts two speed-test services on loopback behind each shipped balancer
# configuration (deploy/nginx, deploy/haproxy), runs whole client tests
# (download, then upload) through each, and shows that the per-client cap
# counts the real client, not the balancer: clients on 127.0.0.2 hold their
# cap and are refused more, while 127.0.0.3 is still served. Then one service
# gets SIGTERM during a test, as in an upgrade: that test and one started
# during the drain must both pass.
#   scripts/balancer_check.sh [BUILD_DIR]   (default build/release)
# ONLY=TEXT runs only the configurations whose name holds TEXT; KEEP_WORK=1
# keeps the logs and configurations in the temporary directory.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
server=$build/kestrix-speedtest-server
client=$build/kestrix-speedtest
[[ -x $server && -x $client ]] || { echo "build the client and service in $build first" >&2; exit 1; }

for p in nginx-light libnginx-mod-stream haproxy; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    [[ $(id -u) == 0 ]] || { echo "needs the Debian package $p: run bash scripts/setup.sh --balancer" >&2; exit 1; }
    bash scripts/setup.sh --balancer
    break
  fi
done

conns=4   # connections of each client test
cap=6     # the per-client cap in this check
source scripts/loopback_services.sh

# Starts a service with the given options; sets $port and $service (its process).
start_service() {
  local out=$work/service.$RANDOM
  : >"$out"
  "$server" --listen 127.0.0.1 --port 0 --access-log "$@" >"$out" 2>>"$work/services.log" &
  pids+=($!)
  service=$!
  for _ in $(seq 200); do grep -q '^listening on ' "$out" && break; sleep 0.05; done
  port=$(sed -n 's/^listening on http:\/\/127.0.0.1://p' "$out")
  [[ -n $port ]] || { echo "a service did not start:" >&2; cat "$work/services.log" >&2; exit 1; }
}

# The shipped configuration with loopback addresses and this check's cap.
localise() {
  sed -e "s/10\.0\.0\.11:8080/127.0.0.1:$2/; s/10\.0\.0\.12:8080/127.0.0.1:$3/" \
      -e "s/listen 80;/listen 127.0.0.1:$4;/; s/bind :80/bind 127.0.0.1:$4/" \
      -e "s/limit_conn perclient 64/limit_conn perclient $cap/; s/sc0_conn_cur gt 64/sc0_conn_cur gt $cap/" \
      -e "s|^load_module modules/|load_module /usr/lib/nginx/modules/|" \
      -e "s/^worker_processes auto;/worker_processes 2;/" "$1"
}

# Holds `hold` connections from 127.0.0.2 with an upload begun, then asks
# on new ones: 127.0.0.2 must be refused (a 503 or a close), 127.0.0.3
# served. Each upload asks for 100 Continue and waits for it: that answer
# comes only once the connection has been counted where the cap applies (the
# balancer's request phase, or the service's admission), so no question can
# overtake a held connection on its way there. Balancers handle connections
# in parallel, in no set order: without the wait, a question could take the
# last place and a held upload be refused instead.
cap_check() {
  python3 - "$1" "$2" <<'PY'
import socket, sys
port, hold = int(sys.argv[1]), int(sys.argv[2])
def connect(source):
    s = socket.socket()
    s.settimeout(10)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s
def head(s):
    """The answer's status code, or "closed"."""
    got = b""
    try:
        while b"\r\n\r\n" not in got:
            more = s.recv(4096)
            if not more:
                break
            got += more
    except OSError:
        pass
    return got[9:12].decode() if got.startswith(b"HTTP/1.1 ") else "closed"
def ask(source):
    try:
        s = connect(source)
        s.sendall(b"GET /latency HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    except OSError:
        return "closed"
    with s:
        return head(s)
held = []
for n in range(1, hold + 1):
    s = connect("127.0.0.2")
    s.sendall(b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n"
              b"Expect: 100-continue\r\n\r\n")
    if (answer := head(s)) != "100":
        print(f"  held upload {n} of {hold} from 127.0.0.2 was answered {answer}, not 100 Continue")
        sys.exit(1)
    # An upload under way: busy at the balancer and at the service alike.
    s.sendall(bytes(1000))
    held.append(s)
got = ask("127.0.0.2")
other = ask("127.0.0.3")
print(f"  127.0.0.2 holding {hold}: one more is {got}; 127.0.0.3: {other}")
sys.exit(0 if got in ("503", "closed") and other == "204" else 1)
PY
}

# An upgrade behind the balancer: SIGTERM to one service 2.5 s into a
# download test, and an upload test started during its drain. The download
# must end with its result (the drain serves it on), the upload must pass
# (the balancer takes its connections to the other service, the drained one
# having closed its listener). Two connections each, so that both tests of
# this one client address fit in the check's cap together.
drain_check() {
  local url=http://127.0.0.1:$1 during
  KESTRIX_SPEEDTEST_URL=$url KESTRIX_SPEEDTEST_CONNECTIONS=2 "$client" down --json \
    >"$work/during.json" 2>"$work/during.err" &
  during=$!
  sleep 2.5
  local stops
  stops=$(grep -c 'stopped accepting' "$work/services.log" || true)
  kill -TERM "$2"
  if ! KESTRIX_SPEEDTEST_URL=$url KESTRIX_SPEEDTEST_CONNECTIONS=2 "$client" up --json \
      >"$work/after.json" 2>"$work/after.err"; then
    echo "  an upload test started during one service's drain failed:" >&2
    cat "$work/after.err" >&2
    wait "$during" || true
    return 1
  fi
  if ! wait "$during"; then
    echo "  the download test running at one service's SIGTERM failed:" >&2
    cat "$work/during.err" >&2
    return 1
  fi
  # The drain must have had the download's connections to serve on.
  local drained
  drained=$(grep 'stopped accepting' "$work/services.log" | sed -n "$((stops + 1))p")
  if [[ ! $drained =~ \ [1-9][0-9]*\ connections?\ open ]]; then
    echo "  the stopped service had no connection to drain: ${drained:-no drain line}" >&2
    return 1
  fi
  echo "  one service drained (${drained#*: }):"
  echo "    the download in flight passed ($(grep -o '"mbps":[0-9]*' "$work/during.json")), and an upload started during the drain ($(grep -o '"mbps":[0-9]*' "$work/after.json"))"
}

run_clients() {
  local url=http://127.0.0.1:$1
  for direction in down up; do
    if ! KESTRIX_SPEEDTEST_URL=$url KESTRIX_SPEEDTEST_CONNECTIONS=$conns "$client" "$direction" --json \
        >"$work/result.json" 2>"$work/client.err"; then
      echo "  kestrix-speedtest $direction through $url failed:" >&2
      cat "$work/client.err" "$work/result.json" >&2
      return 1
    fi
    echo "  $direction: $(head -c 300 "$work/result.json")"
  done
}

failures=0
# name, config, service options, balancer kind, connections counted per cap
checks=(
  "nginx stream with PROXY v1|deploy/nginx/stream-proxy-protocol.conf|--proxy-protocol --trusted-proxy 127.0.0.1 --max-per-address $cap|nginx|$((2 * cap))"
  "nginx http reverse proxy|deploy/nginx/http-reverse-proxy.conf|--trusted-proxy 127.0.0.1 --max-per-address 256|nginx|$cap"
  "HAProxy tcp with PROXY v2|deploy/haproxy/tcp-proxy-v2.cfg|--proxy-protocol --trusted-proxy 127.0.0.1 --max-per-address $cap|haproxy|$((2 * cap))"
  "HAProxy http with forwardfor|deploy/haproxy/http-forwardfor.cfg|--trusted-proxy 127.0.0.1 --max-per-address 256|haproxy|$cap"
)
for check in "${checks[@]}"; do
  IFS='|' read -r name config serviceOptions kind hold <<<"$check"
  [[ -z ${ONLY:-} || $name == *"$ONLY"* ]] || continue
  echo "== $name ($config)"
  # shellcheck disable=SC2086
  start_service $serviceOptions; first=$port; firstService=$service
  # shellcheck disable=SC2086
  start_service $serviceOptions; second=$port
  front=$(free_port)
  conf=$work/$(basename "$config")
  localise "$config" "$first" "$second" "$front" >"$conf"
  if [[ $kind == nginx ]]; then
    mkdir -p "$work/nginx"
    nginx -p "$work/nginx" -e "$work/nginx.err" -c "$conf" -g "daemon off; pid $work/nginx.pid;" &
  else
    haproxy -db -f "$conf" 2>"$work/haproxy.err" &
  fi
  pids+=($!)
  wait_for_port "$front"
  if run_clients "$front" && cap_check "$front" "$hold" && drain_check "$front" "$firstService"; then
    echo "  ok"
  else
    echo "  FAILED" >&2
    failures=$((failures + 1))
  fi
  stop_all
done
if grep -q '"GET ' "$work/services.log"; then
  echo "== clients in the services' access logs:"
  grep -o ' [0-9.:]* "GET /latency"' "$work/services.log" | awk '{print $1}' | sed 's/:[0-9]*$//' | sort | uniq -c
fi
((failures == 0)) || { echo "$failures balancer check(s) failed" >&2; exit 1; }
echo "every balancer configuration passed"
