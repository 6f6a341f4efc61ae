#!/usr/bin/env bash
# HTTP and WebSocket layers on loopback against tests/net/http_test_server of
# the build folder given: wrk with keep-alive on "GET /bench" (a two-byte
# answer), then WebSocket echo messages/s for 100-byte and 64 KiB messages
# with one and with eight messages in flight (bench/ws_echo_client).
#
#   bench/bench_http_ws.sh [build-folder]   (env: SECONDS_PER_RUN, CONNECTIONS)
set -euo pipefail
build=${1:-build/release}
secs=${SECONDS_PER_RUN:-10}
conns=${CONNECTIONS:-1 10 50}
cmake --build "$build" --target http_test_server ws_echo_client >/dev/null
command -v wrk >/dev/null || { echo "wrk is missing (scripts/deps.sh bench)"; exit 1; }

log=$(mktemp /tmp/vl_bench_http.XXXXXX)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -f "$log"
}
trap cleanup EXIT

"$build/tests/net/http_test_server" >"$log" 2>&1 &
pid=$!
for _ in $(seq 100); do
  grep -q "listening on" "$log" && break
  sleep 0.05
done
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log")
[ -n "$port" ] || { cat "$log"; exit 1; }

for c in $conns; do
  echo "== wrk GET /bench, $c connections, ${secs}s"
  wrk -t1 -c"$c" -d"${secs}s" "http://127.0.0.1:$port/bench" | grep -E 'Requests/sec|Latency|Non-2xx|errors'
done
for size in 100 65536; do
  for window in 1 8; do
    "$build/bench/ws_echo_client" "$port" "$size" "$secs" "$window"
  done
done
