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

# Prints "<requests/s> <p99 ms>" (and "errors" when wrk saw any).
run_wrk() { wrk -t2 -c16 -d"$duration" --latency "$url" | wrk_summary; }

run_wrk 2s >/dev/null
: >"$work/alone.txt"
: >"$work/attacked.txt"
for r in $(seq "$rounds"); do
  alone=$(run_wrk)
  python3 bench/bounds/clients.py "$port" 0 2 3600 1000 >"$work/attack.out" &
  attacker=$!
  for _ in $(seq 300); do grep -q ready "$work/attack.out" && break; sleep 0.1; done
  sleep 1
  attacked=$(run_wrk)
  kill "$attacker"; wait "$attacker" 2>/dev/null || true
  echo "round $r: alone $alone | attacked $attacked  (requests/s, p99 ms)"
  echo "$alone" >>"$work/alone.txt"
  echo "$attacked" >>"$work/attacked.txt"
  sleep 1
done
a=$(awk '{print $2}' "$work/alone.txt" | median)
b=$(awk '{print $2}' "$work/attacked.txt" | median)
echo "median p99: alone $a ms, attacked $b ms, ratio $(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2f", b / a}')x"
