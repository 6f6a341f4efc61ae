#!/usr/bin/env bash
# Updater downloads over HTTP and HTTPS from a local nginx (one worker) vs
# curl fetching the same file, and the cost of verifying a 50 MiB package's
# minisign signature (prehashed and legacy). Each figure is the best of 5.
set -euo pipefail
build=${1:-build/release}
size_mb=${SIZE_MB:-200}
cmake --build "$build" --target download_client >/dev/null
client="$build/bench/download_client"
work=$(mktemp -d)
trap 'kill $(cat "$work/nginx.pid" 2>/dev/null) 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/www" "$work/dl" "$work/logs"
chmod 755 "$work" "$work/www"  # nginx's worker may run as another user
head -c $((size_mb << 20)) /dev/urandom >"$work/www/pkg.deb"

# A throw-away CA and a certificate for 127.0.0.1.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca \
  -keyout "$work/ca.key" -out "$work/ca.crt" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=bench -keyout "$work/srv.key" \
  -out "$work/srv.csr" 2>/dev/null
echo "subjectAltName=IP:127.0.0.1" >"$work/ext.cnf"
openssl x509 -req -in "$work/srv.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" \
  -CAcreateserial -days 2 -extfile "$work/ext.cnf" -out "$work/srv.crt" 2>/dev/null

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
http_port=$(port)
https_port=$(port)
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  server {
    listen 127.0.0.1:$http_port;
    listen 127.0.0.1:$https_port ssl;
    ssl_certificate $work/srv.crt;
    ssl_certificate_key $work/srv.key;
    root $work/www;
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work"
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$http_port/pkg.deb" && break; sleep 0.1; done

best() { sort -n | head -1; }
export SSL_CERT_FILE="$work/ca.crt"
for scheme in http https; do
  p=$http_port; [ $scheme = https ] && p=$https_port
  url="$scheme://127.0.0.1:$p/pkg.deb"
  ours=$(for _ in 1 2 3 4 5; do "$client" get "$url" "$work/dl" 2>&1 >/dev/null | awk '/^ok/{print $2}'; done | best)
  theirs=$(for _ in 1 2 3 4 5; do curl -sf --cacert "$work/ca.crt" -o "$work/dl/curl" -w '%{time_total}\n' "$url"; done | best)
  cmp "$work/dl/body" "$work/www/pkg.deb"
  cmp "$work/dl/curl" "$work/www/pkg.deb"
  awk -v s="$scheme" -v a="$ours" -v b="$theirs" -v m="$size_mb" \
    'BEGIN { printf "%-5s %d MiB  updater %.3f s (%.0f MiB/s)  curl %.3f s (%.0f MiB/s)  ratio %.2f x curl\n", s, m, a, m/a, b, m/b, b/a }'
done

head -c $((50 << 20)) /dev/urandom >"$work/pkg50"
minisign -G -W -p "$work/k.pub" -s "$work/k.sec" >/dev/null
minisign -S -s "$work/k.sec" -m "$work/pkg50" -x "$work/ed.sig" >/dev/null
minisign -S -l -s "$work/k.sec" -m "$work/pkg50" -x "$work/legacy.sig" >/dev/null
key=$(sed -n 2p "$work/k.pub")
for kind in ed legacy; do
  t=$(for _ in 1 2 3 4 5; do "$client" verify "$work/pkg50" "$work/$kind.sig" "$key" 2>&1 | awk '/^ok/{print $2}'; done | best)
  awk -v k="$kind" -v t="$t" 'BEGIN { printf "verify 50 MiB (%s): %.3f s (%.0f MiB/s)\n", k, t, 50/t }'
done
