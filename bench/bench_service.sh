#!/usr/bin/env bash
# Component service round trips: the echo library component over WebSocket and
# over HTTP, the sample process component through the service, and the same
# program started bare (fork+exec+wait) for comparison; idle memory.
#   bench/bench_service.sh [build folder]   (default build/release)
# N overrides the request count of the library rows (process rows use N/10).
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
run="$build/run"
load="$build/bench/service_load"
n=${N:-5000}
np=$((n / 10))

out=$(mktemp)
"$run/componentservice" --listen 127.0.0.1:0 >"$out" 2>&1 &
pid=$!
trap 'kill -TERM $pid 2>/dev/null; wait $pid 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 100); do grep -q '^listening on' "$out" && break; sleep 0.1; done
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out")
[ -n "$port" ] || { echo "service did not start"; cat "$out"; exit 1; }

rss() { awk '/^VmRSS/ {print $2 " kB"}' "/proc/$pid/status"; }
echo "idle RSS after start: $(rss)"

echo_req='{"action":"so","component":"vlecho","params":"x"}'
proc_req='{"action":"exe","component":"vlproc","params":""}'
"$load" ws "$port" "$n" "$echo_req"
"$load" http "$port" "$n" "$echo_req"
# The process rows alternate, three rounds, so that a change in the machine's
# load hits both sides alike.
for _ in 1 2 3; do
  "$load" ws "$port" "$np" "$proc_req" | sed 's/^ws/process via ws/'
  "$load" shm "$run/components/vlproc" "$np"
  "$load" fork "$run/components/vlproc" "$np"
done
echo "RSS after the runs: $(rss)"
