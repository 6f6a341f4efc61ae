# Sourced by the bench scripts: nginx as the peer, one worker, sendfile on,
# serving the folder $work/www on a free loopback port (nginx cannot report an
# ephemeral port, so one that was free a moment ago is taken).
#
#   start_nginx_peer WORK WORKER_CONNECTIONS [EXTRA_SERVER_LINES]
# Sets nginx_port and nginx_pid; needs $nginx (the program) and a file
# $work/www/4k.bin to know when it answers. The caller stops it.
start_nginx_peer() {
  local work=$1 connections=$2 extra=${3:-}
  nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
master_process off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections $connections; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { application/octet-stream bin; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    $extra
  }
}
EOF
  "$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/start.log" &
  nginx_pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$nginx_port/4k.bin" && break
    sleep 0.05
  done
}
