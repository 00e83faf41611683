# shellcheck shell=bash
# Sourced by the scripts that build and check the image and the packages on
# a fresh Debian (image.sh, check_image.sh, check_kubernetes.sh,
# check_packages.sh): the packages they need, the package build, a minimal
# Debian 12 tree made with debootstrap, the image (built by image.sh when
# missing) and the client that tests against it (KST_CLIENT names another
# build's). KST_MIRROR and KST_SECURITY_MIRROR name other Debian mirrors.
[[ $(id -u) -eq 0 ]] || { echo "$0: run as root (debootstrap, chroot and podman need it)" >&2; exit 1; }
export CONTAINERS_CONF=${CONTAINERS_CONF:-$PWD/deploy/podman/containers.conf}
mirror=${KST_MIRROR:-http://deb.debian.org/debian}
security=${KST_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
version=$(sed -n 's/^project(kestrix-speedtest VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
image=localhost/kestrix-speedtest-server:$version
client=${KST_CLIENT:-$PWD/build/package/kestrix-speedtest}
packages=$PWD/build/package
work=$PWD/build/image

need_packages() {
  local p missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Both Debian packages of this tree, built without the tests into build/package.
build_packages() {
  bash scripts/setup.sh
  cmake -S . -B "$packages" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKST_TESTS=OFF >/dev/null
  cmake --build "$packages" -j "${KST_JOBS:-$(nproc)}"
  (cd "$packages" && cpack -G DEB >/dev/null)
}

# debian_root DIR: a fresh minimal Debian 12 in DIR, /proc mounted, apt
# pointed at the mirror and its updates; leave_root DIR undoes it. The
# debootstrap result is kept in build/image/ between runs (it takes minutes).
debian_root() {
  local base=$work/debian-12-minbase.tar
  mkdir -p "$work"
  if [[ ! -f "$base" ]]; then
    need_packages debootstrap
    echo "$0: debootstrap of Debian 12 from $mirror"
    rm -rf "$work/base"
    debootstrap --variant=minbase bookworm "$work/base" "$mirror" >"$work/debootstrap.log"
    tar -C "$work/base" --numeric-owner -cf "$base.part" . && mv "$base.part" "$base"
    rm -rf "$work/base"
  fi
  leave_root "$1"
  mkdir -p "$1"
  tar -C "$1" --numeric-owner -xf "$base"
  mount -t proc proc "$1/proc"
  cp /etc/resolv.conf "$1/etc/resolv.conf"
  cat >"$1/etc/apt/sources.list" <<SOURCES
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
SOURCES
}
leave_root() {
  if mountpoint -q "$1/proc"; then umount "$1/proc"; fi
  rm -rf "${1:?}"
}
# in_root DIR COMMAND...: COMMAND inside DIR with a clean environment.
in_root() {
  local dir=$1; shift
  chroot "$dir" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"
}
# logged COMMAND...: its output to build/image/steps.log, shown when it fails.
logged() {
  "$@" >>"$work/steps.log" 2>&1 || { tail -n 40 "$work/steps.log" >&2; return 1; }
}

# The image of this version (KST_REBUILD_IMAGE=1 makes it again) and the
# client of the same package build.
ensure_image() {
  if [[ -n "${KST_REBUILD_IMAGE:-}" ]] || ! podman image exists "$image"; then
    bash scripts/image.sh
  fi
  if [[ ! -x "$client" ]]; then
    cmake -S . -B "$packages" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKST_TESTS=OFF >/dev/null
    cmake --build "$packages" -j "${KST_JOBS:-$(nproc)}" --target kestrix-speedtest
  fi
}

# client_test URL DIRECTION [PID]: a whole client test against URL, inside
# the network namespace of process PID when given (so that its traffic
# stays in that namespace); passes when the JSON record shows bytes moved.
client_test() {
  local out enter=()
  [[ -n "${3:-}" ]] && enter=(nsenter --net="/proc/$3/ns/net")
  out=$("${enter[@]}" env KESTRIX_SPEEDTEST_URL="$1" "$client" "$2" --json) ||
    { echo "client $2 test against $1${3:+ in the network of process $3} failed" >&2; return 1; }
  [[ "$out" =~ \"bytes\":[1-9][0-9]*, ]] || { echo "client $2 test moved nothing: $out" >&2; return 1; }
  echo "  $2: $out"
}

# wait_for_line CONTAINER TEXT: up to 60 s for TEXT in the container's log.
wait_for_line() {
  local _
  for _ in $(seq 600); do
    podman logs "$1" 2>&1 | grep -q "$2" && return 0
    sleep 0.1
  done
  { echo "no \"$2\" from $1:"; podman logs "$1"; } >&2
  return 1
}
