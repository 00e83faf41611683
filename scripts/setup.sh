#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again:
# it only asks apt for what is missing. Pass --bench to add the benchmark peers.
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
)
if [[ "${1:-}" == "--bench" ]]; then
  # iperf3: the peer; time: CPU and memory of a run (loopback.sh);
  # iproute2: namespaces and shaping (shaped_link.sh); nginx and h2load: the
  # /latency comparison (latency_vs_nginx.sh).
  packages+=(iperf3 time iproute2 nginx-light nghttp2-client)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
echo "setup: installing ${missing[*]}"
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
