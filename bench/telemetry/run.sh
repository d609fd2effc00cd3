#!/usr/bin/env bash
# Telemetry costs, side by side in one run.
#
#   bench/telemetry/run.sh [path of the quorvel program] [path of htrace_benchmark]
#                          (defaults: build/quorvel, build/quorvel-build/app/htrace_benchmark)
#
# 1. Google Benchmark of the handler path: bare vs Htrace with tracing off (target <= 2%), and
#    the CPU time of one "/metrics" scrape (target < 1 ms).
# 2. wrk on "/mailadm/clicked?times=41" against the program: tracing off; tracing on with
#    "never"; "always" exporting to a collector stand-in (target >= 85% of the off rate); and
#    "always" with a stalled collector and with an absent one (throughput and p99 unchanged).
# Results also go to bench/out/telemetry.txt.
set -euo pipefail
cd "$(dirname "$0")/../.."
program=${1:-build/quorvel}
bench=${2:-build/quorvel-build/app/htrace_benchmark}
duration=${DURATION:-10s}
conns=${CONNS:-64}
out=bench/out/telemetry.txt
mkdir -p bench/out
: >"$out"
say() { echo "$@" | tee -a "$out"; }

[ -x "$program" ] || { echo "no program at $program (build the release preset first)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "needs wrk" >&2; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

if [ -x "$bench" ]; then
  say "== handler path (Google Benchmark, ns per request) =="
  "$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_min_time=0.5 2>/dev/null | grep -E "_median" | tee -a "$out"
  bare=$(grep BM_Bare_median "$out" | awk '{print $2}')
  off=$(grep BM_HtraceNoTelemetry_median "$out" | awk '{print $2}')
  met=$(grep BM_HtraceTracingOffMetricsOn_median "$out" | awk '{print $2}')
  say "Htrace, no telemetry, overhead vs bare: $(python3 -c "print(f'{($off/$bare-1)*100:.1f}%')")"
  say "Htrace, tracing off + metrics, overhead vs bare: $(python3 -c "print(f'{($met/$bare-1)*100:.1f}%')")"
fi

# Collector stand-ins: one that answers every POST with 200, one that accepts and never answers.
cport=$(free_port)
python3 - "$cport" <<'PY' &
import sys, http.server
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.send_response(200); self.send_header("Content-Length", "0"); self.end_headers()
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
pids+=($!)
sport=$(free_port)
python3 - "$sport" <<'PY' &
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(128)
held = []
while True:
    c, _ = s.accept(); held.append(c)  # never answers
PY
pids+=($!)
dead=$(free_port)

run() {  # name, endpoint, sample
  local port; port=$(free_port)
  EV_HTTP=127.0.0.1:$port EV_TRACE_ENDPOINT=$2 EV_TRACE_SAMPLE=$3 "$program" 2>"$work/$1.log" &
  local pid=$!
  wait_port "$port" || { cat "$work/$1.log"; exit 1; }
  wrk -t2 -c"$conns" -d"$duration" --latency "http://127.0.0.1:$port/mailadm/clicked?times=41" >"$work/$1.wrk"
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' "$work/$1.wrk")
  p99=$(awk '$1=="99%" {print $2}' "$work/$1.wrk")
  local t0; t0=$(date +%s.%N)
  kill -INT "$pid"; wait "$pid" || true
  local stop; stop=$(python3 -c "import time; print(f'{time.time()-$t0:.2f}')")
  printf '%-22s %12s req/s   p99 %8s   stop %ss\n' "$1" "$rps" "$p99" "$stop" | tee -a "$out"
  eval "rps_$1=$rps"
}

say "== wrk -c$conns -d$duration /mailadm/clicked?times=41 =="
run off "" never
run never "127.0.0.1:$cport" never
run always "127.0.0.1:$cport" always
run stalled "127.0.0.1:$sport" always
run absent "127.0.0.1:$dead" always
say "always / off: $(python3 -c "print(f'{$rps_always/$rps_off:.3f}')")   (target >= 0.85)"
say "stalled / always: $(python3 -c "print(f'{$rps_stalled/$rps_always:.3f}')")   absent / always: $(python3 -c "print(f'{$rps_absent/$rps_always:.3f}')")"

# CPU time of scrapes against the running program: 1000 scrapes, CPU seconds of the process.
port=$(free_port)
EV_HTTP=127.0.0.1:$port EV_TRACE_ENDPOINT= "$program" 2>"$work/scrape.log" &
pid=$!
pids+=($pid)
wait_port "$port"
curl -s -o /dev/null "http://127.0.0.1:$port/mailadm/clicked?times=1"
before=$(awk '{print $14+$15}' /proc/$pid/stat)
for _ in $(seq 1000); do echo "url = \"http://127.0.0.1:$port/metrics\""; echo "output = /dev/null"; done >"$work/curl.cfg"
curl -s -K "$work/curl.cfg"
after=$(awk '{print $14+$15}' /proc/$pid/stat)
tck=$(getconf CLK_TCK)
say "scrape CPU: $(python3 -c "print(f'{($after-$before)/$tck/1000*1000:.3f} ms per scrape (process CPU over 1000 scrapes)')")"
