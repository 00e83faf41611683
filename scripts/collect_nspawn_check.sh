#!/usr/bin/env bash
# Boots a Debian 12 root under systemd-nspawn with the client's package and
# prometheus-node-exporter installed, lets the collector's timer fire against
# the packaged speed-test service inside the container, and reads the metric
# back from node_exporter's /metrics. The container has a network namespace
# of its own (loopback only) once booted; the root is made with debootstrap
# from an apt mirror.
#
#   sudo bash scripts/collect_nspawn_check.sh [PACKAGE.deb]
#
# PACKAGE.deb defaults to the one `cpack -G DEB` leaves in build/release.
# MIRROR overrides the mirror (default http://deb.debian.org/debian); ROOT
# the directory of the root (default: a new one under /var/tmp, removed at the
# end unless KEEP_ROOT=1). Needs root, debootstrap and systemd-container;
# the host needs no running systemd (the container is not registered).
set -euo pipefail
cd "$(dirname "$0")/.."
deb=$(readlink -f "${1:-$(ls build/release/kestrix-speedtest_*_amd64.deb | head -n1)}")
mirror=${MIRROR:-http://deb.debian.org/debian}
root=${ROOT:-$(mktemp -d /var/tmp/kst-nspawn.XXXXXX)}
[[ -f "$deb" ]] || { echo "no package: $deb" >&2; exit 2; }
cleanup() { [[ "${KEEP_ROOT:-0}" == 1 ]] || rm -rf --one-file-system "$root"; }
trap cleanup EXIT

# A root kept from an earlier check (ROOT=..., KEEP_ROOT=1) is used again.
if [[ ! -f "$root/etc/debian_version" ]]; then
  echo "== debootstrap bookworm into $root"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,curl,ca-certificates \
    bookworm "$root" "$mirror" >/dev/null
fi

echo "== install the package and prometheus-node-exporter"
cp "$deb" "$root/var/tmp/kestrix-speedtest.deb"
systemd-nspawn -q --register=no --keep-unit -D "$root" --pipe sh -c \
  'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
     /var/tmp/kestrix-speedtest.deb prometheus-node-exporter >/dev/null'

# The service inside the container on its default 127.0.0.1:8080; the timer
# fires 5 s after boot instead of minutes later; a check unit waits for the
# metric, keeps what node_exporter served and powers the container off.
mkdir -p "$root/etc/systemd/system/kestrix-speedtest-collect.timer.d"
cat > "$root/etc/systemd/system/kestrix-speedtest-collect.timer.d/soon.conf" <<'UNIT'
[Timer]
OnBootSec=
OnBootSec=5s
RandomizedDelaySec=0
UNIT
echo "KESTRIX_SPEEDTEST_URL=http://127.0.0.1:8080" > "$root/etc/default/kestrix-speedtest-collect"
cat > "$root/etc/systemd/system/kst-check.service" <<'UNIT'
[Unit]
After=prometheus-node-exporter.service
[Service]
Type=oneshot
ExecStart=/bin/sh -c 'for i in $(seq 90); do curl -s http://127.0.0.1:9100/metrics > /metrics.txt; grep -q "^kestrix_speedtest_success" /metrics.txt && break; sleep 2; done; journalctl -u kestrix-speedtest-collect --no-pager > /collect-journal.txt; systemctl poweroff'
[Install]
WantedBy=multi-user.target
UNIT
systemd-nspawn -q --register=no --keep-unit -D "$root" --pipe systemctl enable kestrix-speedtest-server.service \
  kestrix-speedtest-collect.timer prometheus-node-exporter.service kst-check.service >/dev/null 2>&1
rm -f "$root/metrics.txt"

echo "== boot"
timeout 600 systemd-nspawn -q --register=no --keep-unit -D "$root" -b --private-network >/dev/null 2>&1 || true

echo "== what node_exporter served"
grep '^kestrix_speedtest_' "$root/metrics.txt" || true
echo "== the collector's journal"
cat "$root/collect-journal.txt" 2>/dev/null || true
for d in download upload; do
  if ! grep -q "^kestrix_speedtest_success{direction=\"$d\"} 1$" "$root/metrics.txt" 2>/dev/null; then
    echo "FAILED: no successful $d test in node_exporter's metrics" >&2
    exit 1
  fi
done
echo "collect nspawn check: ok"
