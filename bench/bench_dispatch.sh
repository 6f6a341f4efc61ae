#!/usr/bin/env bash
# Dispatch off the network loop, each row beside its peer in one run:
#  (a) library component round trips over WebSocket (vlfixture, no progress)
#      against a node `ws` echo server, 1 and 50 connections, one in flight each;
#  (b) the sample process component through the service against a bare
#      posix_spawn+wait of the same program with its segments (service_load);
#  (c) /api/hello latency (wrk --latency) while ten process components sleep.
#   bench/bench_dispatch.sh [build folder]   (default build/release; env N;
#   SERVICE=path runs another componentservice binary, e.g. an older build)
# The service logs at INFO, as it runs by default.
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
load="$build/bench/service_load"
n=${N:-3000}
[ -d "$src/bench/node/node_modules" ] || (cd "$src/bench/node" && npm ci --no-audit --no-fund --loglevel=error)

tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; rm -rf "$tmp"; }
trap cleanup EXIT
cp "${SERVICE:-$build/run/componentservice}" "$tmp/componentservice"
cp "$build/tests/service/vlfixture.so" "$tmp/"
mkdir -p "$tmp/components" "$tmp/web"
cp "$build/run/components/vlproc" "$tmp/components/"

start() {  # start LOGFILE CMD... ; prints the port
  local log=$1; shift
  "$@" >"$log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q 'listening on' "$log" && break; sleep 0.1; done
  sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log" | head -1
}
svc=$(cd "$tmp" && start "$tmp/svc.log" ./componentservice --listen 127.0.0.1:0 --log-level info)
node_port=$(start "$tmp/node.log" node "$src/bench/node/ws_echo.mjs")

req=$(printf '{"action":"so","component":"vlfixture","params":"count","rsp_type":\t"return"}')
parallel() {  # parallel CONNS PORT N : sum of rt/s and the worst p99
  local c=$1 port=$2 each=$(( $3 / $1 > 200 ? $3 / $1 : 200 ))
  for i in $(seq "$c"); do "$load" ws "$port" "$each" "$req" & done | awk '
    { for (i = 1; i <= NF; i++) { if ($i ~ /^rt\/s=/) { split($i, a, "="); s += a[2] }
                                  if ($i ~ /^p99=/) { split($i, b, "="); if (b[2] + 0 > p) p = b[2] + 0 } } }
    END { printf "rt/s=%d worst p99=%d us\n", s, p }'
}
for c in 1 50; do
  echo "(a) $c conn: service $(parallel "$c" "$svc" "$n") | node ws $(parallel "$c" "$node_port" "$n")"
done

proc_req='{"action":"exe","component":"vlproc","params":""}'
for round in 1 2 3; do
  echo "(b) round $round: $("$load" ws "$svc" $((n / 10)) "$proc_req" | sed 's/^ws/service/') | $("$load" spawn "$tmp/components/vlproc" $((n / 10)))"
done

sleepers=()
for i in $(seq 10); do
  cp "$tmp/components/vlproc" "$tmp/components/sleep$i"
  "$load" ws "$svc" 1 "{\"action\":\"exe\",\"component\":\"sleep$i\",\"params\":\"sleep=20\"}" >/dev/null &
  sleepers+=($!)
done
sleep 1
echo "(c) /api/hello while ten process components sleep:"
wrk -t1 -c10 -d5s --latency "http://127.0.0.1:$svc/api/hello" | grep -E 'Requests/sec|^ +(50|99)%'
kill "${sleepers[@]}" 2>/dev/null || true
