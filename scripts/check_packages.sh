#!/usr/bin/env bash
# Installs this tree's two Debian packages on a fresh minimal Debian 12
# (debootstrap, in a chroot) with apt, as an operator would, and checks what
# only a real installation shows: the client installs and runs without the
# service's metrics library; the service's options file is a conffile, kept
# (edited) on removal and gone on purge; the unit's reload line reaches the
# service although /bin/kill (procps) is not there. Run as root.
#   scripts/check_packages.sh [PACKAGE_DIR]   (default: build them in build/package)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/containers.sh
dir=${1:-}
if [[ -z "$dir" ]]; then
  build_packages
  dir=$packages
fi
client_deb=$dir/kestrix-speedtest_${version}_amd64.deb
server_deb=$dir/kestrix-speedtest-server_${version}_amd64.deb
[[ -f "$client_deb" && -f "$server_deb" ]] || { echo "no packages of $version in $dir" >&2; exit 1; }

root=$work/check-root
trap 'leave_root "$root"' EXIT
debian_root "$root"
cp "$client_deb" "$server_deb" "$root/tmp/"
: >"$work/steps.log"
failed=0
check() {  # check WHAT COMMAND...: COMMAND in the root must succeed
  local what=$1; shift
  if in_root "$root" sh -c "$*" >>"$work/steps.log" 2>&1; then
    echo "  ok: $what"
  else
    echo "  FAILED: $what ($*)"; failed=1
  fi
}
conffile=/etc/default/kestrix-speedtest-server
logged in_root "$root" apt-get update
logged in_root "$root" apt-get install -y --no-install-recommends "/tmp/${client_deb##*/}"
check "the client runs" "kestrix-speedtest --version | grep -qx 'kestrix-speedtest $version'"
check "the client brought no metrics library" "! dpkg -l 'libprometheus*' 2>/dev/null | grep -q ^ii"
logged in_root "$root" apt-get install -y --no-install-recommends "/tmp/${server_deb##*/}"
check "the service runs" "kestrix-speedtest-server --version"
check "its options file is a conffile" "dpkg-query -W -f='\${Conffiles}' kestrix-speedtest-server | grep -q ' $conffile '"
cp cmake/check_unit_reload.sh "$root/tmp/"
check "the unit's reload line reaches the service (minimal Debian has no /bin/kill)" \
  "! test -e /bin/kill && bash /tmp/check_unit_reload.sh /usr/lib/systemd/system/kestrix-speedtest-server.service /usr/bin/kestrix-speedtest-server"
in_root "$root" sh -c "echo '# edited' >>$conffile"
logged in_root "$root" dpkg --remove kestrix-speedtest-server
check "removal keeps the edited options file" "grep -q '^# edited' $conffile"
logged in_root "$root" dpkg --purge kestrix-speedtest-server
check "purge removes it" "! test -e $conffile"
check "purge leaves the client" "kestrix-speedtest --version"
[[ $failed -eq 0 ]] || { echo "check_packages: failed (log: $work/steps.log)" >&2; exit 1; }
echo "check_packages: passed"
