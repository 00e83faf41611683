#!/usr/bin/env bash
# A fleet watched by Prometheus, all on loopback: three speed-test services
# with metrics on, nginx in front of them (the shipped stream configuration
# with PROXY protocol, deploy/nginx), and Debian's prometheus scraping all
# three every second with the shipped alerting rules loaded. Whole client
# tests run through the balancer; then Prometheus's HTTP API must show every
# instance's series and sums over the instances that add up to what the
# clients did:
#   1. exact exchanges of known sizes (a scripted client that counts every
#      byte it writes and reads): bytes and requests add up to the byte;
#   2. whole kestrix-speedtest tests, down then up: the probes and the
#      bytes add up within the bounds reasoned out in the "clients" step
#      below (the download probes exactly).
#   scripts/fleet_prometheus_check.sh [BUILD_DIR]   (default build/release)
# As root it installs what it needs (scripts/setup.sh --prometheus).
# RUNS=N client tests each way (default 2), CONNS=N connections each
# (default 4); KEEP_WORK=1 keeps the temporary directory (logs, TSDB).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
server=$build/kestrix-speedtest-server
client=$build/kestrix-speedtest
[[ -x $server && -x $client ]] || { echo "build the client and service in $build first" >&2; exit 1; }
for p in prometheus nginx-light libnginx-mod-stream python3; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    [[ $(id -u) == 0 ]] || { echo "needs the Debian package $p: run bash scripts/setup.sh --prometheus" >&2; exit 1; }
    bash scripts/setup.sh --prometheus
    break
  fi
done

runs=${RUNS:-2}
conns=${CONNS:-4}
version=$("$server" --version | awk '{print $2}')
source scripts/loopback_services.sh

# Starts a service behind the balancer; appends to $ports and $metrics.
ports=() metrics=()
start_service() {
  local n=${#ports[@]}
  "$server" --listen 127.0.0.1 --port 0 --metrics 127.0.0.1:0 \
      --proxy-protocol --trusted-proxy 127.0.0.1 >"$work/service$n.out" 2>"$work/service$n.log" &
  pids+=($!)
  for _ in $(seq 200); do grep -q '^listening on ' "$work/service$n.out" && break; sleep 0.05; done
  local port metric
  port=$(sed -n 's/^listening on http:\/\/127.0.0.1://p' "$work/service$n.out")
  metric=$(grep -o 'metrics on http://127.0.0.1:[0-9]*' "$work/service$n.log" | grep -o '[0-9]*$' || true)
  [[ -n $port && -n $metric ]] || { echo "a service did not start:" >&2; cat "$work/service$n.log" >&2; exit 1; }
  ports+=("$port") metrics+=("$metric")
}

echo "== three services, nginx in front, prometheus scraping them"
for _ in 1 2 3; do start_service; done
front=$(free_port)
# The shipped stream configuration, with loopback addresses and a third
# service.
sed -e "s/server 10\.0\.0\.11:8080;/server 127.0.0.1:${ports[0]};/" \
    -e "s/server 10\.0\.0\.12:8080;/server 127.0.0.1:${ports[1]};\n        server 127.0.0.1:${ports[2]};/" \
    -e "s/listen 80;/listen 127.0.0.1:$front;/" \
    -e "s|^load_module modules/|load_module /usr/lib/nginx/modules/|" \
    -e "s/^worker_processes auto;/worker_processes 2;/" \
    deploy/nginx/stream-proxy-protocol.conf >"$work/nginx.conf"
mkdir -p "$work/nginx"
nginx -p "$work/nginx" -e "$work/nginx.err" -c "$work/nginx.conf" -g "daemon off; pid $work/nginx.pid;" &
pids+=($!)
wait_for_port "$front"

prom=$(free_port)
cat >"$work/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
rule_files:
  - $PWD/deploy/prometheus/kestrix-speedtest-alerts.yml
scrape_configs:
  - job_name: kestrix-speedtest
    static_configs:
      - targets: ['127.0.0.1:${metrics[0]}', '127.0.0.1:${metrics[1]}', '127.0.0.1:${metrics[2]}']
EOF
promtool check config "$work/prometheus.yml" >/dev/null
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
    --web.listen-address="127.0.0.1:$prom" --log.level=warn >"$work/prometheus.log" 2>&1 &
pids+=($!)
wait_for_port "$prom"
echo "  services on ${ports[*]}, metrics on ${metrics[*]}, nginx on $front, prometheus on $prom"

# The checks against Prometheus's API, and the scripted client, in Python.
cat >"$work/fleet.py" <<'PY'
import json, socket, sys, time, urllib.parse, urllib.request

prom, metric_ports = sys.argv[2], sys.argv[3].split(",")
job = 'job="kestrix-speedtest"'

def query(expr, at=None):
    args = {"query": expr}
    if at is not None:
        args["time"] = f"{at:.3f}"
    url = f"http://127.0.0.1:{prom}/api/v1/query?" + urllib.parse.urlencode(args)
    with urllib.request.urlopen(url, timeout=10) as r:
        answer = json.load(r)
    if answer["status"] != "success":
        raise SystemExit(f"query {expr} failed: {answer}")
    return answer["data"]["result"]

def value(expr, at=None):
    """The one value of an expression that sums to a single series; 0 when empty."""
    result = query(expr, at)
    if not result:
        return 0.0
    if len(result) != 1:
        raise SystemExit(f"{expr} gives {len(result)} series, not one")
    return float(result[0]["value"][1])

def scrape_direct(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as r:
        return r.read().decode()

def quiet_snapshot():
    """Once every service has no connection open, and Prometheus has
    scraped all three after that: the instant at which to read the sums."""
    deadline = time.time() + 60
    while time.time() < deadline:
        texts = [scrape_direct(p) for p in metric_ports]
        if all("\nkestrix_speedtest_connections_open 0\n" in t for t in texts):
            break
        time.sleep(0.2)
    else:
        raise SystemExit("connections stay open at the services")
    quiet = time.time()
    while time.time() < deadline:
        seen = query(f'timestamp(up{{{job}}})')
        if len(seen) == 3 and min(float(s["value"][1]) for s in seen) > quiet:
            return time.time()
        time.sleep(0.2)
    raise SystemExit("prometheus did not scrape the services again")

# What the snapshots hold: sums over the instances.
sums = {
    "sent": f"sum(kestrix_speedtest_sent_bytes_total{{{job}}})",
    "received": f"sum(kestrix_speedtest_received_bytes_total{{{job}}})",
    "latency": f'sum(kestrix_speedtest_requests_total{{{job},route="latency",status="204"}})',
    "download": f'sum(kestrix_speedtest_requests_total{{{job},route="download",status="200"}})',
    "upload": f'sum(kestrix_speedtest_requests_total{{{job},route="upload",status="200"}})',
    "requests": f"sum(kestrix_speedtest_requests_total{{{job}}})",
    "refusals": f"sum(kestrix_speedtest_refusals_total{{{job}}})",
    "timed_latency": f'sum(kestrix_speedtest_request_duration_seconds_count{{{job},exchange="latency"}})',
    "timed_download": f'sum(kestrix_speedtest_request_duration_seconds_count{{{job},exchange="download"}})',
    "timed_upload": f'sum(kestrix_speedtest_request_duration_seconds_count{{{job},exchange="upload"}})',
}

def snapshot(path):
    at = quiet_snapshot()
    snap = {name: value(expr, at) for name, expr in sums.items()}
    snap["per_instance"] = {s["metric"]["instance"]: float(s["value"][1]) for s in
                            query(f"sum by (instance) (kestrix_speedtest_requests_total{{{job}}})", at)}
    json.dump(snap, open(path, "w"))

def delta(before, after):
    b, a = json.load(open(before)), json.load(open(after))
    d = {k: a[k] - b[k] for k in sums}
    d["per_instance"] = {i: a["per_instance"].get(i, 0) - b["per_instance"].get(i, 0)
                         for i in a["per_instance"]}
    return d

failures = []
def expect(ok, what):
    print(("  ok   " if ok else "  FAIL ") + what)
    if not ok:
        failures.append(what)

def finish():
    sys.exit(1 if failures else 0)

def series_present():
    """up == 1 for three targets, and each instance's own series."""
    deadline = time.time() + 60
    while time.time() < deadline:
        if value(f"count(up{{{job}}} == 1)") == 3:
            break
        time.sleep(0.5)
    expect(value(f"count(up{{{job}}} == 1)") == 3, "up == 1 for the three targets")
    for expr, what in [
        (f'kestrix_speedtest_build_info{{{job},version="{sys.argv[4]}"}} == 1', "build info with this version"),
        (f"kestrix_speedtest_requests_total{{{job}}} >= 0 or kestrix_speedtest_connections_accepted_total{{{job}}}", "request counts"),
        (f"kestrix_speedtest_sent_bytes_total{{{job}}}", "sent bytes"),
        (f"kestrix_speedtest_received_bytes_total{{{job}}}", "received bytes"),
        (f'kestrix_speedtest_request_duration_seconds_bucket{{{job},exchange="download",le="+Inf"}}', "download duration histogram"),
        (f'kestrix_speedtest_refusals_total{{{job},reason="max_connections"}}', "refusals by reason"),
        (f"process_cpu_seconds_total{{{job}}}", "process CPU"),
        (f"process_resident_memory_bytes{{{job}}}", "process memory"),
        (f"process_open_fds{{{job}}} / process_max_fds{{{job}}}", "process descriptors and their limit"),
        (f"process_start_time_seconds{{{job}}}", "process start time"),
    ]:
        instances = {s["metric"].get("instance") for s in query(expr)}
        expect(len(instances) == 3, f"{what}: from {len(instances)} of 3 instances")
    absent = query(f"kestrix_speedtest_tls_certificate_expiry_timestamp_seconds{{{job}}}")
    expect(not absent, "no certificate expiry without TLS")
    rules = json.load(urllib.request.urlopen(f"http://127.0.0.1:{prom}/api/v1/rules", timeout=10))
    health = [r["health"] for g in rules["data"]["groups"] for r in g["rules"]]
    expect(len(health) > 0 and all(h == "ok" for h in health),
           f"the {len(health)} shipped alerting rules load and evaluate")
    firing = query("ALERTS")
    expect(not firing, "no alert fires on a healthy fleet" +
           ("" if not firing else f": {[a['metric']['alertname'] for a in firing]}"))

def exact_exchanges(front):
    """Requests of known sizes through the balancer, on a few connections
    each (so that they reach every service), counting every byte written
    and read. Also learns the exact header sizes of the answers the client
    tests get: a 204 and a 64 MiB download's 200."""
    written = read = 0
    count = {"latency": 0, "download": 0, "upload": 0}
    heads = {}
    def exchange(sock, request, body_size, kind):
        nonlocal written, read
        sock.sendall(request)
        written += len(request)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(65536)
            if not chunk:
                raise SystemExit("the connection closed before an answer")
            head += chunk
        end = head.index(b"\r\n\r\n") + 4
        status = head[9:12].decode()
        length = 0
        for line in head[:end].split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        rest = len(head) - end
        while rest < length:
            chunk = sock.recv(1 << 20)
            if not chunk:
                raise SystemExit("the connection closed inside a body")
            rest += len(chunk)
        if rest != length:
            raise SystemExit("more bytes than the answer holds")
        read += end + length
        count[kind] += 1
        heads[(kind, body_size)] = end
        return status
    sizes = [0, 1, 65536, 1000003, 67108864]
    for c in range(6):
        with socket.create_connection(("127.0.0.1", int(front)), timeout=30) as s:
            for i, size in enumerate(sizes):
                ok = exchange(s, b"GET /latency HTTP/1.1\r\nHost: fleet\r\n\r\n", 0, "latency") == "204"
                ok &= exchange(s, f"GET /down?bytes={size} HTTP/1.1\r\nHost: fleet\r\n\r\n".encode(),
                               size, "download") == "200"
                up = 7919 * (c + 1) * (i + 1)
                request = (f"POST /upload HTTP/1.1\r\nHost: fleet\r\nContent-Length: {up}\r\n\r\n").encode() + bytes(up)
                ok &= exchange(s, request, up, "upload") == "200"
                if not ok:
                    raise SystemExit("an exact exchange got an unexpected status")
    return {"written": written, "read": read, "count": count,
            "head204": heads[("latency", 0)], "head64MiB": heads[("download", 67108864)]}

cmd = sys.argv[1]
if cmd == "present":
    series_present(); finish()
if cmd == "snapshot":
    snapshot(sys.argv[5]); sys.exit(0)
if cmd == "exact":
    front, before, after, out = sys.argv[5:9]
    snapshot(before)
    did = exact_exchanges(front)
    snapshot(after)
    d = delta(before, after)
    json.dump(did, open(out, "w"))
    print(f"  the scripted client wrote {did['written']} bytes and read {did['read']} in "
          f"{sum(did['count'].values())} exchanges")
    expect(d["received"] == did["written"], f"received bytes summed over the instances: {d['received']:.0f} == {did['written']}")
    expect(d["sent"] == did["read"], f"sent bytes summed over the instances: {d['sent']:.0f} == {did['read']}")
    for kind in ("latency", "download", "upload"):
        expect(d[kind] == did["count"][kind], f"{kind} requests: {d[kind]:.0f} == {did['count'][kind]}")
        expect(d["timed_" + kind] == did["count"][kind], f"{kind} durations counted: {d['timed_' + kind]:.0f}")
    expect(d["requests"] == sum(did["count"].values()), "no other requests")
    served = sorted(d["per_instance"].values())
    expect(len(served) == 3 and served[0] > 0, f"every instance served some: {served}")
    finish()
if cmd == "clients":
    # Whole client tests in one direction, between two snapshots.
    direction, before, after, results, exact = sys.argv[5:10]
    d = delta(before, after)
    did = json.load(open(exact))
    tests = [json.loads(line) for line in open(results) if line.strip()]
    client_bytes = sum(t["bytes"] for t in tests)
    conns = sum(t["connections"] for t in tests)
    mib = 1 << 20
    print(f"  {len(tests)} tests, {conns} connections, the clients counted {client_bytes} bytes "
          f"({client_bytes / mib:.1f} MiB); the services sent {d['sent']:.0f} and received {d['received']:.0f}; "
          f"requests: {d['latency']:.0f} latency, {d['download']:.0f} download, {d['upload']:.0f} upload")
    served = sorted(d["per_instance"].values())
    expect(len(served) == 3 and served[0] > 0, f"every instance served some: {served}")
    expect(d["refusals"] == 0, "no refusals")
    expect(d["requests"] == d["latency"] + d["download"] + d["upload"], "no answers but 204 and 200")
    for kind in ("latency", "download", "upload"):
        expect(d["timed_" + kind] == d[kind], f"{kind} durations counted once each: {d['timed_' + kind]:.0f}")
    # Probes: a download connection sends two before the measurement; an
    # upload connection two, and one after its warm-up uploads, and one more
    # at the end only if its uploads ended before the window closed (the
    # window's close cuts what is in flight, a final probe included).
    if direction == "down":
        expect(d["latency"] == 2 * conns, f"latency probes: {d['latency']:.0f} == {2 * conns}")
    else:
        expect(3 * conns <= d["latency"] <= 4 * conns,
               f"latency probes: {3 * conns} <= {d['latency']:.0f} <= {4 * conns}")
    # The kernel's socket buffers bound what sits between the service and
    # the client's count: the largest a receive buffer (tcp_rmem) and a send
    # buffer (tcp_wmem) may grow to.
    rmem = int(open("/proc/sys/net/ipv4/tcp_rmem").read().split()[2])
    wmem = int(open("/proc/sys/net/ipv4/tcp_wmem").read().split()[2])
    nginx_buffer = 16384  # proxy_buffer_size of nginx's stream module
    if direction == "down":
        # What the services sent, less the answers' headers, whose sizes the
        # exact exchanges measured, is body bytes.
        bodies = d["sent"] - d["latency"] * did["head204"] - d["download"] * did["head64MiB"]
        # Downloads on one connection follow each other: all but its last
        # are whole 64 MiB bodies, the last one cut by the window.
        whole = 64 * mib
        expect((d["download"] - conns) * whole <= bodies <= d["download"] * whole,
               f"download bodies {bodies:.0f} between {(d['download'] - conns):.0f} and {d['download']:.0f} whole 64 MiB ones")
        # The client counts every byte it reads inside the window; the
        # services also sent what the window cut off: per connection, at
        # most one read of the client (64 KiB, the one that found the window
        # closed) and what the path held when the client stopped reading:
        # the client's receive buffer, nginx's send buffer toward it, nginx's
        # own buffer, nginx's receive buffer and the service's send buffer.
        slack = conns * (65536 + 2 * rmem + 2 * wmem + nginx_buffer)
        expect(client_bytes <= bodies <= client_bytes + slack,
               f"download: the clients' {client_bytes} <= the services' {bodies:.0f} <= the clients' + "
               f"{slack / mib:.0f} MiB (the path's buffers); found {(bodies - client_bytes) / mib:.1f} MiB more")
    else:
        # Request headers are not all alike (sizes, phases): the client's are
        # under 512 bytes each.
        requests = d["latency"] + d["upload"]
        low, high = d["received"] - 512 * requests, d["received"]
        # The client counts what nginx's kernel acknowledged between the
        # start and the end of the window. The services received more: every
        # warm-up upload (at least 16 KiB and at most 16 KiB + 64 KiB + 1 MiB
        # + 8 MiB per connection) and the rest of the upload in flight when
        # the window closed (at most one upload of the largest size, 8 MiB:
        # no upload starts after the window). They may have received less of
        # what nginx acknowledged by the width of nginx's buffer and its send
        # buffer toward the service, if the client's cut closed the path
        # before they were passed on.
        warm_least, warm_most, last_most = 16384, 16384 + 65536 + 1048576 + 8388608, 8388608
        floor = client_bytes + conns * (warm_least - nginx_buffer - wmem)
        ceiling = client_bytes + conns * (warm_most + last_most)
        expect(floor <= low and high <= ceiling,
               f"upload: the services' {low:.0f}..{high:.0f} body bytes within the clients' {client_bytes} "
               f"- {conns * (nginx_buffer + wmem - warm_least) / mib:.1f} MiB and + {conns * (warm_most + last_most) / mib:.1f} MiB; "
               f"found {(high - client_bytes) / mib:.1f} MiB more")
    finish()
raise SystemExit(f"unknown step {cmd}")
PY
fleet() { python3 "$work/fleet.py" "$1" "$prom" "${metrics[0]},${metrics[1]},${metrics[2]}" "$version" "${@:2}"; }

failures=0
echo "== every instance's series in Prometheus"
fleet present || failures=$((failures + 1))

echo "== 1. exact exchanges through the balancer"
fleet exact "$front" "$work/s0.json" "$work/s1.json" "$work/exact.json" || failures=$((failures + 1))

for direction in down up; do
  echo "== 2. $runs kestrix-speedtest $direction tests of $conns connections through the balancer"
  fleet snapshot "$work/before-$direction.json"
  : >"$work/results-$direction.json"
  for _ in $(seq "$runs"); do
    if ! KESTRIX_SPEEDTEST_URL="http://127.0.0.1:$front" KESTRIX_SPEEDTEST_CONNECTIONS=$conns \
        "$client" "$direction" --json >>"$work/results-$direction.json" 2>"$work/client.err"; then
      echo "  kestrix-speedtest $direction failed:" >&2
      cat "$work/client.err" >&2
      exit 1
    fi
    echo "  $(tail -n 1 "$work/results-$direction.json")"
  done
  fleet snapshot "$work/after-$direction.json"
  fleet clients "$direction" "$work/before-$direction.json" "$work/after-$direction.json" \
      "$work/results-$direction.json" "$work/exact.json" || failures=$((failures + 1))
done

if grep -q '' "$work/prometheus.log"; then
  echo "== prometheus said:"; head -20 "$work/prometheus.log"
fi
((failures == 0)) || { echo "$failures fleet check step(s) failed" >&2; exit 1; }
echo "the fleet check passed"
