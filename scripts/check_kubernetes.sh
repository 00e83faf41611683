#!/usr/bin/env bash
# Plays the manifests of deploy/kubernetes/ with `podman kube play` (the
# image from scripts/image.sh, built when missing), then checks every pod:
# the manifest's security settings hold for the running service (non-root
# user, no capabilities, no privilege gain, read-only root), and whole client
# tests down and up pass against it. Then one pod gets SIGTERM while a
# client test runs against it: the test must still pass, the pod must end
# with status 0 within its grace period, and the other pods keep serving.
# The client runs inside each pod's network namespace against 127.0.0.1, so
# no test traffic leaves it. Run as root; installs podman and what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/containers.sh
need_packages podman runc buildah debootstrap catatonit
ensure_image

named=$(sed -n 's/^ *image: *//p' deploy/kubernetes/deployment.yaml)
[[ "$named" == "$image" ]] ||
  { echo "deployment.yaml names the image $named, this tree builds $image" >&2; exit 1; }
grace=$(sed -n 's/^ *terminationGracePeriodSeconds: *//p' deploy/kubernetes/deployment.yaml)

work=$(mktemp -d)
# podman 4.3 publishes every containerPort on the same port of the host, on
# every interface: three replicas cannot share that, and no test may listen
# beyond loopback. The played copy leaves the containers' port lists out
# (the probes name their port by number) and the pods get no network but
# their own loopback.
for f in deploy/kubernetes/*.yaml; do cat "$f"; echo ---; done |
  awk '/^ *ports:$/ && !/^  ports:/ { skip = index($0, "p"); next }
       skip && match($0, /[^ ]/) > skip { next }
       { skip = 0; print }' >"$work/all.yaml"
cleanup() {
  podman kube down "$work/all.yaml" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
# Pods an interrupted run left behind.
stale=$(podman pod ps -q --filter name=kestrix-speedtest-server)
[[ -z "$stale" ]] || podman pod rm -f $stale >/dev/null
# Without systemd podman cannot run the probes (healthchecks) on a timer and
# says so on every pod; that chatter goes to a log shown on failure.
podman kube play --network none "$work/all.yaml" >"$work/play.log" 2>&1 ||
  { cat "$work/play.log" >&2; exit 1; }

mapfile -t pods < <(podman pod ps --format '{{.Name}}' --filter name=kestrix-speedtest-server | sort)
[[ ${#pods[@]} -eq 3 ]] || { echo "expected 3 pods, got: ${pods[*]}" >&2; exit 1; }
declare -A pid
for pod in "${pods[@]}"; do
  ctr=$(podman ps --format '{{.Names}}' --filter pod="$pod" --filter name=server)
  wait_for_line "$ctr" "serving http://0.0.0.0:8080"
  pid[$pod]=$(podman inspect -f '{{.State.Pid}}' "$ctr")
  status=/proc/${pid[$pod]}/status
  for want in "Uid:	10001	" "CapEff:	0000000000000000" "CapBnd:	0000000000000000" "NoNewPrivs:	1"; do
    grep -q "^$want" "$status" || { echo "$pod: no \"$want\" in $status:" >&2; cat "$status" >&2; exit 1; }
  done
  [[ $(podman inspect -f '{{.HostConfig.ReadonlyRootfs}}' "$ctr") == true ]] ||
    { echo "$pod: the root file system is writable" >&2; exit 1; }
  echo "$pod ($ctr): uid 10001, no capabilities, read-only root"
  for direction in down up; do
    client_test http://127.0.0.1:8080 "$direction" "${pid[$pod]}"
  done
done

# SIGTERM to the first pod 2.5 s into a download test against it.
victim=${pods[0]}
ctr=$(podman ps --format '{{.Names}}' --filter pod="$victim" --filter name=server)
client_test http://127.0.0.1:8080 down "${pid[$victim]}" >"$work/during" 2>&1 &
running=$!
sleep 2.5
started=$(date +%s)
podman stop -t "$grace" "$ctr" >"$work/stop.log" 2>&1 || { cat "$work/stop.log" >&2; exit 1; }
took=$(( $(date +%s) - started ))
wait "$running" || { echo "the test during the SIGTERM failed:" >&2; cat "$work/during" >&2; exit 1; }
cat "$work/during"
exit_status=$(podman inspect -f '{{.State.ExitCode}}' "$ctr")
[[ "$exit_status" == 0 ]] ||
  { echo "$victim ended with status $exit_status after $took s" >&2; podman logs "$ctr" >&2; exit 1; }
# The drain must have had the test's connections to wait for; otherwise the
# test ended before the signal and this step showed nothing.
podman logs "$ctr" >"$work/victim.log" 2>&1
drained=$(grep -m1 'stopped accepting; [1-9][0-9]* connections\? open' "$work/victim.log") ||
  { echo "$victim: no drain of open connections in its log:" >&2; cat "$work/victim.log" >&2; exit 1; }
echo "$victim: SIGTERM during a test, the test passed, ended with status 0 in $took s"
echo "  its log: ${drained#*: }"
for pod in "${pods[@]:1}"; do
  client_test http://127.0.0.1:8080 down "${pid[$pod]}"
done
echo "check_kubernetes: passed"
