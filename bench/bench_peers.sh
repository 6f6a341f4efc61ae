#!/usr/bin/env bash
# The network layer side by side with nginx (one worker, sendfile on) in one
# run: wrk keep-alive on a 4 KiB and a 1 MiB static file (tests/net/
# static_test_server) and on "/api/hello" of the component service against
# nginx's `return 200` of the same text; one 100 MiB download with the growth
# of our server's peak RSS; active 4 KiB throughput with 1000 idle connections
# open beside it; the service's RSS when idle. Every figure is the median of
# ROUNDS rounds (ours and the peer alternate); latency columns are wrk's p50
# and p99 of the median round.
#
#   bench/bench_peers.sh [build-folder]   (env: SECONDS_PER_RUN, CONNECTIONS, ROUNDS)
set -euo pipefail
. "$(dirname "$0")/nginx_peer.sh"
build=$(cd "${1:-build/release}" && pwd)
secs=${SECONDS_PER_RUN:-5}
conns=${CONNECTIONS:-50}
rounds=${ROUNDS:-3}
static_server="$build/tests/net/static_test_server"
service="$build/run/componentservice"
command -v wrk >/dev/null || { echo "wrk is missing (scripts/deps.sh bench)"; exit 1; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)
ulimit -n 8192 2>/dev/null || true

work=$(mktemp -d /tmp/vl_bench_peers.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/nginx" "$work/xdg"
head -c 4096 /dev/urandom >"$work/www/4k.bin"
head -c 1048576 /dev/urandom >"$work/www/1m.bin"
head -c 104857600 /dev/urandom >"$work/www/100m.bin"
hello="Thank You For Use Velmora Component Services"

port_of() {  # log file -> port the program printed
  for _ in $(seq 200); do
    grep -q "listening on" "$1" && break
    sleep 0.05
  done
  sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$1" | head -1
}

"$static_server" "$work/www" >"$work/static.log" 2>&1 &
static_pid=$!
pids+=("$static_pid")
static_port=$(port_of "$work/static.log")

: >"$work/service.conf"
XDG_CONFIG_HOME="$work/xdg" "$service" --listen 127.0.0.1:0 --config "$work/service.conf" \
  >"$work/service.log" 2>&1 &
service_pid=$!
pids+=("$service_pid")
service_port=$(port_of "$work/service.log")
[ -n "$static_port" ] && [ -n "$service_port" ] || {
  cat "$work/static.log" "$work/service.log"
  exit 1
}
sleep 1
service_idle_rss=$(awk '$1 == "VmRSS:" { print $2 }' "/proc/$service_pid/status")

start_nginx_peer "$work" 4096 "location = /api/hello { default_type text/plain; return 200 \"$hello\"; }"
pids+=("$nginx_pid")

kb() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }
ms() {  # wrk latency text -> milliseconds
  awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /[^m]s$/) n *= 1000; printf "%.2f", n }'
}
wrk_once() {  # url [conns] -> "req/s p50ms p99ms"
  wrk -t1 -c"${2:-$conns}" -d"${secs}s" --latency "$1" | awk '
    /^Requests\/sec/ { rps = $2 }
    $1 == "50%" { p50 = $2 }
    $1 == "99%" { p99 = $2 }
    END { printf "%.0f %s %s\n", rps, p50, p99 }'
}
median_row() {  # lines "rps p50 p99" on stdin -> the line of the median rps
  sort -n | awk '{ l[NR] = $0 } END { print l[int((NR + 1) / 2)] }'
}

# Rounds alternate ours and the peer so that load drift hits both alike.
compare() {  # label ours-url peer-url
  local o="" p=""
  for _ in $(seq "$rounds"); do
    o+="$(wrk_once "$2")"$'\n'
    p+="$(wrk_once "$3")"$'\n'
  done
  read -r o_rps o50 o99 <<<"$(printf '%s' "$o" | median_row)"
  read -r p_rps p50 p99 <<<"$(printf '%s' "$p" | median_row)"
  printf "%-22s %10s %10s %6s   %7s/%-7s %7s/%-7s\n" "$1" "$o_rps" "$p_rps" \
    "$(awk -v a="$o_rps" -v b="$p_rps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" \
    "$(ms "$o50")" "$(ms "$o99")" "$(ms "$p50")" "$(ms "$p99")"
}

echo "load: $(uptime | sed 's/.*load average: //')"
echo "wrk -t1 -c$conns -d${secs}s keep-alive, loopback, median of $rounds; nginx: 1 worker, sendfile on"
printf "%-22s %10s %10s %6s   %-15s %-15s\n" path "ours req/s" "peer req/s" ratio "ours p50/p99ms" "peer p50/p99ms"
compare "4 KiB static" "http://127.0.0.1:$static_port/4k.bin" "http://127.0.0.1:$nginx_port/4k.bin"
compare "1 MiB static" "http://127.0.0.1:$static_port/1m.bin" "http://127.0.0.1:$nginx_port/1m.bin"
compare "/api/hello (service)" "http://127.0.0.1:$service_port/api/hello" \
  "http://127.0.0.1:$nginx_port/api/hello"

# One 100 MiB download at a time; MB/s by curl, median of the rounds.
dl() { curl -s -o /dev/null -w '%{speed_download}\n' "http://127.0.0.1:$1/100m.bin"; }
rss_before=$(kb "$static_pid" VmRSS)
o="" p=""
for _ in $(seq "$rounds"); do
  o+="$(dl "$static_port")"$'\n'
  p+="$(dl "$nginx_port")"$'\n'
done
o_mb=$(printf '%s' "$o" | sort -n | awk '{ l[NR] = $1 } END { printf "%.0f", l[int((NR + 1) / 2)] / 1048576 }')
p_mb=$(printf '%s' "$p" | sort -n | awk '{ l[NR] = $1 } END { printf "%.0f", l[int((NR + 1) / 2)] / 1048576 }')
rss_after=$(kb "$static_pid" VmHWM)
printf "%-22s %8s MB/s %6s MB/s %6s   ours peak RSS grew %d kB\n" "100 MiB download" "$o_mb" "$p_mb" \
  "$(awk -v a="$o_mb" -v b="$p_mb" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" \
  $((rss_after - rss_before))

# Active 4 KiB throughput with 1000 idle connections open beside it.
cat >"$work/idle.py" <<'EOF'
import socket, sys, time
socks = [socket.create_connection(("127.0.0.1", int(sys.argv[1]))) for _ in range(1000)]
print("open", flush=True)
time.sleep(3600)
EOF
with=""
without=""
for _ in $(seq "$rounds"); do
  without+="$(wrk_once "http://127.0.0.1:$static_port/4k.bin")"$'\n'
  python3 "$work/idle.py" "$static_port" >"$work/idle.log" 2>&1 &
  idle_pid=$!
  for _ in $(seq 200); do grep -q open "$work/idle.log" && break; sleep 0.05; done
  with+="$(wrk_once "http://127.0.0.1:$static_port/4k.bin")"$'\n'
  kill "$idle_pid" 2>/dev/null; wait "$idle_pid" 2>/dev/null || true
done
read -r w_rps w50 w99 <<<"$(printf '%s' "$with" | median_row)"
read -r n_rps n50 n99 <<<"$(printf '%s' "$without" | median_row)"
printf "%-22s %10s %10s %6s   %7s/%-7s %7s/%-7s  (with / without 1000 idle)\n" "4 KiB + 1000 idle" \
  "$w_rps" "$n_rps" "$(awk -v a="$w_rps" -v b="$n_rps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" \
  "$(ms "$w50")" "$(ms "$w99")" "$(ms "$n50")" "$(ms "$n99")"

echo "service RSS idle after start: $service_idle_rss kB, after the run: $(kb "$service_pid" VmRSS) kB"
echo "load: $(uptime | sed 's/.*load average: //')"
