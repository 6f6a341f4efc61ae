#!/usr/bin/env bash
# Cost of the access checks (Host, Origin, CORS lines): the service of the
# build folder given against the same service built from BASE_REF, a
# revision without the checks (git archive into a temporary folder, Release,
# only the service's targets). Rounds alternate between the two so that a
# change in the machine's load hits both alike.
#   - wrk -t1 -c10 on GET /api/hello, without Origin and with the service's
#     own origin (the reply then carries the CORS lines);
#   - WebSocket round trips (bench/service_load ws) of a request that runs
#     nothing (answered on the loop: only network, gate and dispatch) and of
#     the echo library component.
#
#   bench/bench_access.sh [build folder] (env: BASE_REF, SECONDS_PER_RUN, N, ROUNDS)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build/release}" && pwd)
base_ref=${BASE_REF:-e056460}
secs=${SECONDS_PER_RUN:-5}
n=${N:-5000}
rounds=${ROUNDS:-3}
command -v wrk >/dev/null || { echo "wrk is missing (scripts/deps.sh bench)"; exit 1; }
cmake --build "$build" --target componentservice service_load >/dev/null

work=$(mktemp -d /tmp/vl_bench_access.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "== building the service at $base_ref"
mkdir "$work/src"
git -C "$src" archive "$base_ref" | tar -x -C "$work/src"
cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVL_TESTS=OFF >/dev/null
cmake --build "$work/build" --target componentservice >/dev/null

# start RUN_FOLDER NAME: starts a service with an empty settings file; sets port_NAME.
start() {
  local out="$work/$2.out" conf="$work/$2.conf"
  : >"$conf"
  (cd "$1" && XDG_CONFIG_HOME="$work" exec ./componentservice --config "$conf" \
      --listen 127.0.0.1:0 >"$out" 2>&1) &
  pids+=($!)
  for _ in $(seq 100); do grep -q '^listening on' "$out" && break; sleep 0.1; done
  local port
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out")
  [ -n "$port" ] || { cat "$out"; exit 1; }
  eval "port_$2=$port"
}
start "$work/build/run" base
start "$build/run" checks

load="$build/bench/service_load"
noop='{"action":"none","component":"x"}'
echo_req='{"action":"so","component":"vlecho","params":"x"}'
for r in $(seq "$rounds"); do
  for which in base checks; do
    port=$(eval echo "\$port_$which")
    echo "== round $r: $which"
    printf 'hello, no Origin:   '
    wrk -t1 -c10 -d"${secs}s" "http://127.0.0.1:$port/api/hello" | awk '/Requests\/sec/ {print $2 " requests/s"}'
    printf 'hello, own Origin:  '
    wrk -t1 -c10 -d"${secs}s" -H "Origin: http://127.0.0.1:$port" \
      "http://127.0.0.1:$port/api/hello" | awk '/Requests\/sec/ {print $2 " requests/s"}'
    "$load" ws "$port" "$n" "$noop" | sed 's/^ws/ws no-op /'
    "$load" ws "$port" "$((n / 5))" "$echo_req" | sed 's/^ws/ws vlecho/'
  done
done
