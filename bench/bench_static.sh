#!/usr/bin/env bash
# Static file throughput: wrk with keep-alive on loopback against a 4 KiB and a
# 1 MiB file, served by our layer (tests/net/static_test_server of the build
# folder given) and, side by side in the same run, by Debian's nginx with one
# worker serving the same folder. Also reports our server's peak memory per
# concurrent transfer.
#
#   bench/bench_static.sh [build-folder]   (env: SECONDS_PER_RUN, CONNECTIONS)
set -euo pipefail
. "$(dirname "$0")/nginx_peer.sh"
build=${1:-build/release}
secs=${SECONDS_PER_RUN:-10}
conns=${CONNECTIONS:-10}
server="$build/tests/net/static_test_server"
cmake --build "$build" --target static_test_server >/dev/null
command -v wrk >/dev/null || { echo "wrk is missing (scripts/deps.sh bench)"; exit 1; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d /tmp/vl_bench_static.XXXXXX)
ours_pid=""
nginx_pid=""
cleanup() {
  [ -n "$ours_pid" ] && kill "$ours_pid" 2>/dev/null && wait "$ours_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/nginx"
head -c 4096 /dev/urandom >"$work/www/4k.bin"
head -c 1048576 /dev/urandom >"$work/www/1m.bin"

# Our server reports its ephemeral port.
"$server" "$work/www" >"$work/ours.log" 2>&1 &
ours_pid=$!
for _ in $(seq 100); do
  grep -q "listening on" "$work/ours.log" && break
  sleep 0.05
done
ours_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/ours.log")
[ -n "$ours_port" ] || { cat "$work/ours.log"; exit 1; }

start_nginx_peer "$work" 256

vm() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }

run() {  # port file -> "requests/s MB/s"
  wrk -t1 -c"$conns" -d"${secs}s" "http://127.0.0.1:$1/$2" | awk '
    /^Requests\/sec/ { rps = $2 }
    /^Transfer\/sec/ { v = $2; if (v ~ /GB/) m = v * 1024; else if (v ~ /MB/) m = v * 1; else m = v / 1024; }
    END { printf "%.0f %.1f\n", rps, m }'
}

echo "wrk -t1 -c$conns -d${secs}s, keep-alive, loopback; nginx: 1 worker, sendfile on"
printf "%-8s %14s %14s %12s %12s %8s\n" file "ours req/s" "nginx req/s" "ours MB/s" "nginx MB/s" ratio
for f in 4k.bin 1m.bin; do
  read -r o_rps o_mb <<<"$(run "$ours_port" "$f")"
  read -r n_rps n_mb <<<"$(run "$nginx_port" "$f")"
  ratio=$(awk -v a="$o_rps" -v b="$n_rps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  printf "%-8s %14s %14s %12s %12s %8s\n" "$f" "$o_rps" "$n_rps" "$o_mb" "$n_mb" "$ratio"
done

# Memory per transfer: the growth of our peak RSS between 1 and 51 concurrent
# 1 MiB downloads (the first run has already paged in code and libc state).
wrk -t1 -c1 -d2s "http://127.0.0.1:$ours_port/1m.bin" >/dev/null
hwm1=$(vm "$ours_pid" VmHWM)
wrk -t1 -c51 -d3s "http://127.0.0.1:$ours_port/1m.bin" >/dev/null
hwm51=$(vm "$ours_pid" VmHWM)
echo "ours: peak RSS ${hwm1} kB with 1 transfer, ${hwm51} kB with 51:" \
  "$(( (hwm51 - hwm1) * 1024 / 50 )) bytes per extra transfer"
