#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again:
# it only asks apt for what is missing. Pass --bench to add the benchmark peers,
# --nspawn what scripts/collect_nspawn_check.sh needs, --prometheus what
# scripts/fleet_prometheus_check.sh needs, --balancer what
# scripts/balancer_check.sh needs.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  clang libclang-rt-14-dev            # ThreadSanitizer build
  llvm-14                             # llvm-symbolizer-14: sanitizer reports name functions, and
                                      # tests/tsan.supp matches by function name
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev openssl ca-certificates  # openssl: the tests' private CA and its checks
  libgtest-dev googletest
  prometheus-cpp-dev                  # the service's metrics registry and text format
  scdoc dpkg-dev lintian python3      # manual pages, the Debian package and its check, the examples' tests
  nodejs chromium                     # the browser page's tests: node's test runner, headless Chromium
  iproute2                            # the link-local test's network namespaces and veth pair
)
# Debian's npm, unless the installed node brings its own.
command -v npm >/dev/null || packages+=(npm)
if [[ "${1:-}" == "--bench" ]]; then
  # iperf3: the peer; time: CPU and memory of a run (loopback.sh);
  # iproute2: namespaces and shaping (shaped_link.sh); nginx and h2load: the
  # /latency comparison (latency_vs_nginx.sh); ping: the reference figures of
  # loaded_latency.sh.
  packages+=(iperf3 time iproute2 nginx-light nghttp2-client iputils-ping)
fi
if [[ "${1:-}" == "--prometheus" ]]; then
  # scripts/fleet_prometheus_check.sh: Prometheus (and promtool, which also
  # checks the metrics' text and the alerting rules), nginx's stream module
  # as the balancer. Where systemd runs, the package starts a system
  # Prometheus on port 9090; the check runs its own on loopback.
  packages+=(prometheus nginx-light libnginx-mod-stream)
fi
if [[ "${1:-}" == "--balancer" ]]; then
  # scripts/balancer_check.sh: nginx (http and stream) and HAProxy in front
  # of the services.
  packages+=(nginx-light libnginx-mod-stream haproxy)
fi
if [[ "${1:-}" == "--nspawn" ]]; then
  # scripts/collect_nspawn_check.sh: a Debian root booted under systemd.
  packages+=(debootstrap systemd-container)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  sudo=()
  [[ $(id -u) -ne 0 ]] && sudo=(sudo)
  echo "setup: installing ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser check's driver, at the versions its lock file names; it uses
# the system's chromium and downloads no browser.
browser_check="$(dirname "$0")/../tests/browser"
if [[ ! -d "$browser_check/node_modules/puppeteer-core" ]]; then
  echo "setup: npm ci in tests/browser"
  (cd "$browser_check" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
