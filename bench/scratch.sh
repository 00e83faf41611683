# Sourced by the benchmark scripts: a scratch directory, $work, removed on
# exit together with every process the script left running in the background.
work=$(mktemp -d)
end_scratch() {
  local pids
  pids=$(jobs -p)
  [[ -n $pids ]] && kill $pids 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap end_scratch EXIT

# service_url OUT: waits (5 s at most) for the service's "listening on URL"
# line in OUT and prints the URL.
service_url() {
  for _ in $(seq 100); do grep -q '^listening on ' "$1" 2>/dev/null && break; sleep 0.05; done
  sed -n 's/^listening on //p' "$1"
}
