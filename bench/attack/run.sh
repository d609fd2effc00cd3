#!/usr/bin/env bash
# Latency of normal clients while hostile ones hold connections: wrk (2 threads, 16
# connections, DURATION each, default 10s) on the mailadm fragment, first alone and then while
# 2 clients ask for a large asset many times over without ever reading and 1,000 clients hold
# half-sent request heads. ROUNDS rounds (default 3); prints the median p99 of both and their
# ratio (target <= 2.0).
#
#   bench/attack/run.sh [quorvel program]     (default: build/quorvel)
set -euo pipefail
cd "$(dirname "$0")/../.."
program=${1:-build/quorvel}
rounds=${ROUNDS:-3}
duration=${DURATION:-10s}
command -v wrk >/dev/null || { echo "needs wrk" >&2; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
ulimit -n "$(ulimit -Hn)"

port=$(free_port)
EV_HTTP=127.0.0.1:$port EV_TRACE_ENDPOINT= "$program" 2>"$work/quorvel.log" &
pids+=($!)
wait_port "$port" || { cat "$work/quorvel.log"; exit 1; }
url="http://127.0.0.1:$port/mailadm/clicked?times=41"

# Prints "<requests/s> <p99 ms> <errors>".
run_wrk() {
  wrk -t2 -c16 -d"$duration" --latency "$url" | awk '
    function ms(v) {
      if (v ~ /us$/) { sub(/us$/, "", v); return v / 1000 }
      if (v ~ /ms$/) { sub(/ms$/, "", v); return v + 0 }
      if (v ~ /s$/)  { sub(/s$/, "", v);  return v * 1000 }
      return v
    }
    /Requests\/sec/ { rps = $2 }
    /^ +99%/ { p99 = ms($2) }
    /Socket errors/ { errs = $0 }
    END { printf "%s %s %s\n", rps, p99, (errs == "" ? "no-errors" : "errors") }'
}

run_wrk 2s >/dev/null
: >"$work/alone.txt"
: >"$work/attacked.txt"
for r in $(seq "$rounds"); do
  alone=$(run_wrk)
  python3 - "$port" "$work/attack.ready" <<'PY' &
import resource, socket, sys, time
port, ready = int(sys.argv[1]), sys.argv[2]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = []
big = b"GET /htmx@1.9.2.js HTTP/1.1\r\nHost: x\r\n\r\n" * 500
for _ in range(2):  # never read a byte
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.setblocking(False)
    try:
        s.sendall(big)
    except BlockingIOError:
        pass
    held.append(s)
for _ in range(1000):  # half a head each
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /mailadm/ HTTP/1.1\r\nHost: x\r\nX-Slow: ")
    held.append(s)
open(ready, "w").close()
time.sleep(3600)
PY
  attacker=$!
  for _ in $(seq 300); do [[ -e "$work/attack.ready" ]] && break; sleep 0.1; done
  sleep 1
  attacked=$(run_wrk)
  kill "$attacker"; wait "$attacker" 2>/dev/null || true
  rm -f "$work/attack.ready"
  echo "round $r: alone $alone | attacked $attacked  (requests/s, p99 ms)"
  echo "$alone" >>"$work/alone.txt"
  echo "$attacked" >>"$work/attacked.txt"
  sleep 1
done
a=$(awk '{print $2}' "$work/alone.txt" | median)
b=$(awk '{print $2}' "$work/attacked.txt" | median)
echo "median p99: alone $a ms, attacked $b ms, ratio $(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2f", b / a}')x"
