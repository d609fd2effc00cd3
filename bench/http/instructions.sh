#!/usr/bin/env bash
# Instructions per request on the 404 path, counted by callgrind: quorvel and nginx (one
# process, no master) each serve N requests (default 2,000) over one keep-alive connection,
# sent one at a time; a run that serves one request is subtracted, so start-up and stop drop
# out. Instruction counts do not depend on what else the machine is doing, so small changes to
# the request path show here when the rate benchmark's noise hides them.
#
#   bench/http/instructions.sh [path of the quorvel program]   (default: build/quorvel)
#   N=500 bench/http/instructions.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
program=${1:-build/quorvel}
n=${N:-2000}
path=/api/v1/nothing
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
command -v valgrind >/dev/null && command -v nginx >/dev/null || {
  echo "needs valgrind and nginx" >&2
  exit 1
}

# Sends $2 requests for $path to port $1, each after the answer to the one before.
client() {
  python3 - "$1" "$2" "$path" <<'PY'
import socket, sys
port, n, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
req = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
s = socket.create_connection(("127.0.0.1", port))
for _ in range(n):
    s.sendall(req)
    buf = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            sys.exit("connection closed")
        buf += chunk
        end = buf.find(b"\r\n\r\n")
        if end < 0:
            continue
        length = 0
        for line in buf[:end].decode().split("\r\n")[1:]:
            name, value = line.split(":", 1)
            if name.strip().lower() == "content-length":
                length = int(value)
        if len(buf) >= end + 4 + length:
            break
PY
}

total() { callgrind_annotate "$1" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}'; }

# Runs the server command "$@" under callgrind on port $port, sends $requests requests, stops
# it with $stop_signal and prints its instruction total.
measure() {
  local out=$work/cg.$RANDOM
  valgrind --tool=callgrind --callgrind-out-file="$out" "$@" 2>/dev/null &
  local pid=$!
  for _ in $(seq 300); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.2; done
  client "$port" "$requests"
  kill "-$stop_signal" "$pid"
  wait "$pid" || true
  total "$out"
}

per_request() {  # the command "$@": instructions per request
  local one many
  requests=1 one=$(measure "$@")
  requests=$n many=$(measure "$@")
  echo $(((many - one) / (n - 1)))
}

port=$(free_port)
export EV_HTTP=127.0.0.1:$port EV_TRACE_ENDPOINT=
stop_signal=INT
q=$(per_request "$program")

port=$(free_port)
chmod 755 "$work"
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type text/plain;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$port;
    location / { return 404 "404 page not found\n"; }
  }
}
CONF
stop_signal=QUIT
ng=$(per_request nginx -p "$work/nginx" -c "$work/nginx/nginx.conf")

echo "instructions per request ($n requests, one connection): quorvel $q  nginx $ng  ratio $(python3 -c "print(f'{$q/$ng:.2f}')")"
