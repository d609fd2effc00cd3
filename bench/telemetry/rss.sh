#!/usr/bin/env bash
# Memory that long request targets leave behind with every request traced.
#
#   bench/telemetry/rss.sh [path of the quorvel program]   (default: build/quorvel)
#
# Starts the program with sampling "always" exporting to a collector stand-in (nginx answering
# every POST with 200), sends REQUESTS (default 300) requests for "/mailadm/?x=" followed by
# TARGET bytes (default 1 MiB less 1 KiB, so that the header block stays within the 1 MiB the
# server takes), waits for the batch to be exported, and prints the program's
# resident set size before, right after the requests and after the export.
set -euo pipefail
cd "$(dirname "$0")/../.."
program=${1:-build/quorvel}
requests=${REQUESTS:-300}
target=${TARGET:-$(( (1 << 20) - 1024 ))}
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

cport=$(free_port)
start_nginx <<CONF
http { access_log off; client_max_body_size 0;
       server { listen 127.0.0.1:$cport; location / { return 200; } } }
CONF
wait_port "$cport" || { cat "$work/nginx/logs/error.log"; exit 1; }

port=$(free_port)
EV_HTTP=127.0.0.1:$port EV_TRACE_ENDPOINT=127.0.0.1:$cport EV_TRACE_SAMPLE=always \
  "$program" 2>"$work/program.log" &
pid=$!
pids+=($pid)
wait_port "$port" || { cat "$work/program.log"; exit 1; }
rss() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }  # KiB

before=$(rss)
python3 - "$port" "$requests" "$target" <<'PY'
import socket, sys
port, n, size = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
target = "/mailadm/?x=" + "a" * size
codes = {}
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
    reply = b""
    while chunk := s.recv(65536):
        reply += chunk
    s.close()
    code = reply.split(b" ", 2)[1].decode() if reply else "none"
    codes[code] = codes.get(code, 0) + 1
print("answers by status:", codes)
PY
after=$(rss)
sleep "${WAIT:-8}"  # the batch processor exports every 5 s
exported=$(rss)
kill -INT "$pid"; wait "$pid" || true
echo "RSS before ${before} KiB, after $requests requests ${after} KiB (+$(( (after - before) / 1024 )) MiB)," \
  "after the export ${exported} KiB (+$(( (exported - before) / 1024 )) MiB)"
