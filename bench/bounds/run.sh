#!/usr/bin/env bash
# Resource bounds: 10,000 idle keep-alive connections plus slow readers that never read their
# responses; meanwhile wrk measures the latency other clients see, and the service's RSS is
# read before and after.
#
#   bench/bounds/run.sh [idle] [slow]     (defaults 10000 and 4)
set -euo pipefail
cd "$(dirname "$0")/../.."
idle=${1:-10000}; slow=${2:-4}
[ -n "${SKIP_BUILD:-}" ] || { cmake --preset release >/dev/null && cmake --build --preset release >/dev/null; }
port=18181
ulimit -n "$(ulimit -Hn)"
EV_HTTP=127.0.0.1:$port ./build/quorvel 2>/dev/null &
pid=$!
trap 'kill -INT $pid 2>/dev/null || true' EXIT
sleep 1
rss() { awk '/VmRSS/ {print $2}' /proc/$pid/status; }
before=$(rss)
echo "rss before: $before KiB"
wrk -t1 -c16 -d5s --latency "http://127.0.0.1:$port/mailadm/clicked?times=41" | grep -E "Requests/sec|99%"
python3 bench/bounds/clients.py $port "$idle" "$slow" 30 &
clients=$!
sleep 20
echo "rss with $idle idle + $slow slow readers: $(rss) KiB (growth $(( ($(rss) - before) / 1024 )) MiB)"
echo "threads $(awk '/Threads/ {print $2}' /proc/$pid/status), fds $(ls /proc/$pid/fd | wc -l)"
wrk -t1 -c16 -d5s --latency "http://127.0.0.1:$port/mailadm/clicked?times=41" | grep -E "Requests/sec|99%"
wait $clients || true
sleep 1
echo "rss after the clients left: $(rss) KiB"
