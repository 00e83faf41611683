#!/usr/bin/env bash
# Builds the OCI image localhost/kestrix-speedtest-server:VERSION with buildah
# from this tree's own Debian package, on a Debian 12 base made here with
# debootstrap from the apt mirror: no registry of images is needed.
#   scripts/image.sh [SERVER_DEB]
# Without SERVER_DEB the packages are built first (build/package, no tests).
# The image runs the service as user 10001 on 0.0.0.0:8080 without a shell
# (the program is the entry point), works with a read-only root file system
# and stops on SIGTERM. Run as root. KST_MIRROR and KST_SECURITY_MIRROR name
# other Debian mirrors; CONTAINERS_CONF defaults to deploy/podman/containers.conf.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/containers.sh
need_packages debootstrap buildah
uid=10001

deb=${1:-}
if [[ -z "$deb" ]]; then
  build_packages
  deb=$packages/kestrix-speedtest-server_${version}_amd64.deb
fi
[[ -f "$deb" ]] || { echo "image.sh: no package $deb" >&2; exit 1; }

root=$work/root
trap 'leave_root "$root"' EXIT
debian_root "$root"
cp "$deb" "$root/tmp/kestrix-speedtest-server.deb"
: >"$work/steps.log"
echo "image.sh: installing $deb and its dependencies (log: $work/steps.log)"
logged in_root "$root" apt-get update
logged in_root "$root" apt-get upgrade -y
logged in_root "$root" apt-get install -y --no-install-recommends /tmp/kestrix-speedtest-server.deb
logged in_root "$root" useradd --uid "$uid" --user-group --no-create-home --home-dir /nonexistent \
  --shell /usr/sbin/nologin kestrix
logged in_root "$root" apt-get clean
in_root "$root" /usr/bin/kestrix-speedtest-server --version >/dev/null
umount "$root/proc"
rm -rf "${root:?}/tmp/"* "$root/var/lib/apt/lists/"* "$root/etc/resolv.conf" "$root/var/log/"*.log \
  "$root/var/cache/debconf/"*-old "${root:?}/dev/"*

tar -C "$root" --numeric-owner -cf "$work/root.tar" .
ctr=$(buildah from scratch)
trap 'buildah rm "$ctr" >/dev/null 2>&1 || true; leave_root "$root"; rm -f "$work/root.tar"' EXIT
buildah add --quiet "$ctr" "$work/root.tar" / >/dev/null
buildah config --os linux --arch amd64 --user "$uid:$uid" --workingdir / \
  --port 8080/tcp --stop-signal SIGTERM \
  --label org.opencontainers.image.title=kestrix-speedtest-server \
  --label org.opencontainers.image.version="$version" \
  --label org.opencontainers.image.description="speed-test service for kestrix-speedtest" \
  --entrypoint '["/usr/bin/kestrix-speedtest-server"]' "$ctr"
buildah config --cmd '["--listen", "0.0.0.0", "--port", "8080"]' "$ctr"
buildah commit --quiet --rm "$ctr" "$image" >/dev/null
trap 'leave_root "$root"; rm -f "$work/root.tar"' EXIT
echo "image.sh: built $image"
