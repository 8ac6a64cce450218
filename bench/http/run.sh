#!/usr/bin/env bash
# Load test of the embedded HTTP server beside nginx, on loopback, with wrk.
# Both serve the same 13-byte body with the same number of workers; each is
# loaded with 1, 16 and 32 connections (wrk connects from one address, which
# the embedded server lets hold 32 connections at most). Prints requests per
# second, p99 latency, errors, and the ratio of the server's rate to nginx's.
#
# Usage: bench/http/run.sh [build-dir]   (default: build-http)
# Environment: WORKERS (2), DURATION seconds per run (10), WRK_THREADS (2);
# UV_THREADPOOL_SIZE, when set, reaches the server's handler pool (libuv's
# default is 4 threads).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=${1:-$root/build-http}
workers=${WORKERS:-2}
duration=${DURATION:-10}
wrk_threads=${WRK_THREADS:-2}

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || PATH=$PATH:/usr/sbin
  command -v "$tool" >/dev/null || { echo "needs $tool (scripts/install-deps)" >&2; exit 1; }
done

[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target pm_http_bench_server -j "$(nproc)" >/dev/null
server_bin=$(find "$build" -name pm_http_bench_server -type f -perm -u+x | head -n 1)

tmp=$(mktemp -d)
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# The embedded server on an ephemeral port.
"$server_bin" "$workers" >"$tmp/server.out" &
server_pid=$!
for _ in $(seq 50); do grep -q '^port ' "$tmp/server.out" && break; sleep 0.1; done
server_port=$(awk '/^port /{print $2}' "$tmp/server.out")
[ -n "$server_port" ] || { echo "server did not start" >&2; exit 1; }

# nginx from a configuration of our own, every path inside the temp folder.
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$tmp/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type text/plain; return 200 "hello, world\n"; }
  }
}
CONF
nginx -p "$tmp" -c "$tmp/nginx.conf" 2>>"$tmp/error.log" &
nginx_pid=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && break; sleep 0.1; done

# Prints "req/s p99_ms errors" for one wrk run.
measure() {
  local port=$1 conns=$2 threads=$wrk_threads
  [ "$conns" -lt "$threads" ] && threads=$conns
  wrk -t "$threads" -c "$conns" -d "${duration}s" --latency "http://127.0.0.1:$port/" | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec/ { rps = $2 }
    $1 == "99%" { p99 = ms($2) }
    /Socket errors/ { gsub(",", ""); errors += $4 + $6 + $8 + $10 }
    /Non-2xx/ { errors += $NF }
    END { printf "%.0f %.2f %d\n", rps, p99, errors }'
}

echo "wrk ${duration}s per run, $wrk_threads wrk threads, $workers workers each," \
  "handler pool ${UV_THREADPOOL_SIZE:-4}, $(nproc) cores"
printf '%-6s | %-10s | %10s | %9s | %6s | %s\n' conns server req/s "p99 ms" errors "rate vs nginx"
for conns in 1 16 32; do
  read -r n_rps n_p99 n_err < <(measure "$nginx_port" "$conns")
  read -r s_rps s_p99 s_err < <(measure "$server_port" "$conns")
  printf '%-6s | %-10s | %10s | %9s | %6s | %s\n' "$conns" nginx "$n_rps" "$n_p99" "$n_err" ""
  printf '%-6s | %-10s | %10s | %9s | %6s | %s\n' "$conns" pm_http "$s_rps" "$s_p99" "$s_err" \
    "$(awk -v a="$s_rps" -v b="$n_rps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
done
