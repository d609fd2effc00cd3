#!/usr/bin/env bash
# Whole-server benchmark: quorvel against nginx on the same loopback, both answering
# 404 "404 page not found" for a path under /api/v1/. Then 10,000 idle keep-alive connections
# against quorvel: its RSS growth and its speed with them open.
#
#   bench/http/run.sh                 # 5 rounds of 10 s per server
#   ROUNDS=3 DURATION=5s bench/http/run.sh
#   SKIP_BUILD=1 QUORVEL=build/quorvel bench/http/run.sh
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
ROUNDS=${ROUNDS:-5}
DURATION=${DURATION:-10s}
CONNS=${CONNS:-64}
THREADS=${THREADS:-2}
IDLE=${IDLE:-10000}
QUORVEL=${QUORVEL:-$ROOT/build/quorvel}
PATH_404=/api/v1/nothing

if [[ -z "${SKIP_BUILD:-}" ]]; then
  (cd "$ROOT" && cmake --preset release >/dev/null && cmake --build --preset release --target quorvel)
fi

source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
QPORT=$(free_port)
NPORT=$(free_port)

# quorvel, with nothing but its own defaults.
EV_HTTP=127.0.0.1:$QPORT "$QUORVEL" 2>"$work/quorvel.log" &
QPID=$!
pids+=("$QPID")

# nginx: two workers, no access log, the same answer.
start_nginx <<CONF
http {
  access_log off;
  default_type text/plain;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$NPORT;
    location / { return 404 "404 page not found\n"; }
  }
}
CONF

for port in "$QPORT" "$NPORT"; do
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$port$PATH_404" && break
    sleep 0.1
  done
  curl -s -i "http://127.0.0.1:$port$PATH_404" | head -1
done

# One wrk run: prints "<requests/s> <p99 in ms>".
run_wrk() {
  wrk -t"$THREADS" -c"$CONNS" -d"$1" --latency "http://127.0.0.1:$2$PATH_404" | wrk_summary
}

run_wrk 2s "$QPORT" >/dev/null
run_wrk 2s "$NPORT" >/dev/null

: >"$work/q.txt"
: >"$work/n.txt"
for r in $(seq "$ROUNDS"); do
  q=$(run_wrk "$DURATION" "$QPORT")
  n=$(run_wrk "$DURATION" "$NPORT")
  echo "round $r: quorvel $q | nginx $n  (requests/s, p99 ms)"
  echo "$q" >>"$work/q.txt"
  echo "$n" >>"$work/n.txt"
done

python3 - "$work/q.txt" "$work/n.txt" <<'PY'
import statistics, sys
def load(p):
    rows = [l.split() for l in open(p) if l.strip()]
    return [float(r[0]) for r in rows], [float(r[1]) for r in rows]
qr, qp = load(sys.argv[1]); nr, npct = load(sys.argv[2])
mq, mn = statistics.median(qr), statistics.median(nr)
pq, pn = statistics.median(qp), statistics.median(npct)
print(f"median requests/s: quorvel {mq:.0f}  nginx {mn:.0f}  ratio {mq/mn:.2f}x")
print(f"median p99 latency: quorvel {pq:.2f} ms  nginx {pn:.2f} ms  ratio {pq/pn:.2f}x")
PY

# Idle keep-alive connections.
rss() { awk '/VmRSS/ {print $2}' "/proc/$QPID/status"; }
before=$(rss)
hold_idle "$QPORT" "$IDLE" "$work/idle.ready" || exit 1
sleep 1
after=$(rss)
echo "RSS with $IDLE idle keep-alive connections: before ${before} KiB, after ${after} KiB, growth $(( (after - before) / 1024 )) MiB"
echo "with them open: quorvel $(run_wrk 5s "$QPORT")  (requests/s, p99 ms)"
