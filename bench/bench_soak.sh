#!/usr/bin/env bash
# Soak: CONNS keep-alive connections (default 1000) for SECONDS (default 60)
# against the component service with its default limits: wrk on a static file
# (60 % of the connections) and on /api/hello (30 %), and WebSocket clients
# calling the echo library component (10 %, bench/soak_ws.py). The service's
# RSS and descriptors are sampled every 5 s.
#
#   bench/bench_soak.sh [build folder]   (default build/release)
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
run="$build/run"
here=$(cd "$(dirname "$0")" && pwd)
secs=${SECONDS_TO_RUN:-60}
conns=${CONNS:-1000}
command -v wrk >/dev/null || { echo "wrk is missing (scripts/deps.sh bench)"; exit 1; }

tmp=$(mktemp -d /tmp/vl_soak.XXXXXX)
pid=""
cleanup() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
: >"$tmp/soak.conf"
XDG_CONFIG_HOME="$tmp" "$run/componentservice" --config "$tmp/soak.conf" \
  --listen 127.0.0.1:0 --log-dir "$tmp" >"$tmp/out" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q '^listening on' "$tmp/out" && break; sleep 0.1; done
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$tmp/out")
[ -n "$port" ] || { echo "service did not start"; cat "$tmp/out"; exit 1; }
static=$(cd "$run/web" && find . -type f -name '*.html' | head -1 | sed 's|^\./||')

sample() {
  echo "t=$1s RSS $(awk '/^VmRSS/ {print $2}' "/proc/$pid/status") kB," \
    "descriptors $(ls "/proc/$pid/fd" | wc -l)," \
    "CPU $(awk '{print $14 + $15}' "/proc/$pid/stat") ticks"
}
sample 0 "before"
wrk -t1 -c$((conns * 6 / 10)) -d"${secs}s" "http://127.0.0.1:$port/$static" >"$tmp/wrk_static" &
w1=$!
wrk -t1 -c$((conns * 3 / 10)) -d"${secs}s" "http://127.0.0.1:$port/api/hello" >"$tmp/wrk_hello" &
w2=$!
"${PYTHON:-/usr/bin/python3}" "$here/soak_ws.py" "$port" $((conns / 10)) "$secs" >"$tmp/ws" 2>&1 &
w3=$!
for t in $(seq 5 5 "$secs"); do
  sleep 5
  sample "$t"
done
wait $w1 $w2 $w3 || true
sleep 2
sample "$((secs + 2))"
echo "== static /$static"
grep -E 'Requests/sec|Latency|Non-2xx|errors|requests in' "$tmp/wrk_static"
echo "== /api/hello"
grep -E 'Requests/sec|Latency|Non-2xx|errors|requests in' "$tmp/wrk_hello"
echo "== WebSocket"
cat "$tmp/ws"
