#!/usr/bin/env bash
# Runs the unit's ExecReload= command the way systemd would (${MAINPID} put
# in) against a running service and waits for the service to log that it got
# SIGHUP. Every program a unit line starts must come from an Essential
# package, so that reload works on a minimal Debian too.
#   check_unit_reload.sh UNIT_FILE SERVER_PROGRAM
set -euo pipefail
unit=$1 server=$2
reload=$(sed -n 's/^ExecReload=//p' "$unit")
[[ -n "$reload" ]] || { echo "no ExecReload= in $unit" >&2; exit 1; }

program=${reload%% *}
owner=$(dpkg -S "$program" 2>/dev/null | sed -n 's/^\([^ :]*\): .*/\1/p' | tail -n 1)
[[ -n "$owner" ]] || { echo "$program belongs to no installed package" >&2; exit 1; }
essential=$(dpkg-query -W -f='${Essential}' "$owner")
[[ "$essential" == yes ]] || { echo "$program comes from $owner, which is not Essential" >&2; exit 1; }

log=$(mktemp)
"$server" --listen 127.0.0.1 --port 0 2>"$log" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -f "$log"' EXIT
wait_for() {  # a line in the log, for up to 60 s
  for _ in $(seq 600); do
    grep -q "$1" "$log" && return 0
    kill -0 "$pid" 2>/dev/null || { echo "the service ended:"; cat "$log"; return 1; } >&2
    sleep 0.1
  done
  { echo "no \"$1\" from the service:"; cat "$log"; } >&2
  return 1
}
wait_for "serving http://"
# Split as systemd does for this line: the program, -c, one quoted argument.
argument=$(sed -n 's/^ExecReload=[^ ]* -c "\(.*\)"$/\1/p' "$unit")
[[ -n "$argument" ]] || { echo "ExecReload= is not PROGRAM -c \"COMMAND\": $reload" >&2; exit 1; }
"$program" -c "${argument//'${MAINPID}'/$pid}"
wait_for "SIGHUP"
