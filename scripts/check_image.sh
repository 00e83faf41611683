#!/usr/bin/env bash
# Runs the service's image (scripts/image.sh builds it when missing) as a
# production host would, with podman: read-only root file system, no
# capabilities, no privilege gain, published on 127.0.0.1 only. Checks that
# it runs as a non-root user with the program itself as its process (no
# shell), passes whole client tests down and up, and stops on SIGTERM with
# status 0. Run as root; installs podman and what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/containers.sh
need_packages podman runc buildah debootstrap
ensure_image

name=kst-image-check-$$
trap 'podman rm -f -t 0 "$name" >/dev/null 2>&1 || true' EXIT
podman run -d --name "$name" --read-only --cap-drop ALL --security-opt no-new-privileges \
  -p 127.0.0.1::8080 "$image" >/dev/null
wait_for_line "$name" "serving http://0.0.0.0:8080"

user=$(podman inspect -f '{{.Config.User}}' "$image")
[[ "$user" == 10001:10001 ]] || { echo "the image runs as \"$user\", not 10001:10001" >&2; exit 1; }
pid=$(podman inspect -f '{{.State.Pid}}' "$name")
uid=$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status")
program=$(readlink "/proc/$pid/exe")
[[ "$uid" == 10001 ]] || { echo "the service runs as uid $uid" >&2; exit 1; }
[[ "$program" == */usr/bin/kestrix-speedtest-server ]] ||
  { echo "the container's process is $program, not the service" >&2; exit 1; }
echo "image $image: uid $uid, process $program"

port=$(podman port "$name" 8080 | sed -n 's/^127\.0\.0\.1:\([0-9]*\)$/\1/p')
[[ -n "$port" ]] || { echo "no port on 127.0.0.1: $(podman port "$name" 8080)" >&2; exit 1; }
for direction in down up; do
  client_test "http://127.0.0.1:$port" "$direction"
done

# SIGTERM (the image's stop signal), then up to 30 s before podman would kill.
started=$(date +%s)
podman stop -t 30 "$name" >/dev/null
status=$(podman inspect -f '{{.State.ExitCode}}' "$name")
[[ "$status" == 0 ]] || { echo "stopped with status $status" >&2; podman logs "$name" >&2; exit 1; }
echo "stopped by SIGTERM in $(( $(date +%s) - started )) s, status 0"
echo "check_image: passed"
