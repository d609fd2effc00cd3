#!/usr/bin/env bash
# The request-duration histogram as Prometheus reads it, against wrk's own latencies.
#
#   bench/telemetry/quantile.sh [path of the quorvel program]   (default: build/quorvel)
#
# Starts the program (tracing off) and a Prometheus server scraping it every second, loads
# TARGET (default /mailadm/) with wrk for DURATION (default 20s, CONNS connections, default 4),
# then asks Prometheus for histogram_quantile(0.5 and 0.99) of
# http_server_request_duration_seconds over the load's window, and prints them beside wrk's p50
# and p99. wrk measures from the client, so it also counts the loopback round trip and the
# wait for the program's threads; the histogram counts from the server's read of the head's
# first bytes to the handler's end (not the writing of the answer).
set -euo pipefail
cd "$(dirname "$0")/../.."
program=${1:-build/quorvel}
target=${TARGET:-/mailadm/}
duration=${DURATION:-20}
conns=${CONNS:-4}
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
command -v prometheus >/dev/null && command -v wrk >/dev/null || { echo "needs prometheus and wrk" >&2; exit 1; }

port=$(free_port)
EV_HTTP=127.0.0.1:$port "$program" 2>"$work/program.log" &
pids+=($!)
wait_port "$port" || { cat "$work/program.log"; exit 1; }

web=$(free_port)
mkdir -p "$work/prom"
cat >"$work/prom/prometheus.yml" <<YML
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: quorvel
    static_configs:
      - targets: ['127.0.0.1:$port']
YML
prometheus --config.file="$work/prom/prometheus.yml" --storage.tsdb.path="$work/prom/data" \
  --web.listen-address=127.0.0.1:$web >"$work/prom/log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$web/-/ready" >/dev/null && break; sleep 0.2; done
sleep 3  # a scrape or two before the load

wrk -t1 -c"$conns" -d"${duration}s" --latency "http://127.0.0.1:$port$target" >"$work/wrk.txt"
end=$(date +%s)
sleep 3  # the scrape after the load
cat "$work/wrk.txt"

ms() {  # wrk's latency ("812.00us", "2.64ms", "1.02s") in ms
  awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /[0-9]s$/ && v !~ /ms$/) n *= 1000; print n }'
}
quantile() {  # q: the quantile over the load's window, in ms
  local query="histogram_quantile($1, sum by (le) (increase(http_server_request_duration_seconds_bucket{http_response_status_code=\"200\"}[${duration}s])))"
  curl -s -G "http://127.0.0.1:$web/api/v1/query" --data-urlencode "query=$query" \
    --data-urlencode "time=$end" |
    python3 -c 'import json,sys; r=json.load(sys.stdin)["data"]["result"]; print("%.3f" % (float(r[0]["value"][1])*1000) if r else "none")'
}
wrk50=$(ms "$(awk '$1=="50%" {print $2}' "$work/wrk.txt")")
wrk99=$(ms "$(awk '$1=="99%" {print $2}' "$work/wrk.txt")")
p50=$(quantile 0.5)
p99=$(quantile 0.99)
echo "p50: wrk ${wrk50} ms, Prometheus ${p50} ms"
echo "p99: wrk ${wrk99} ms, Prometheus ${p99} ms ($(python3 -c "print(f'{$p99/$wrk99:.2f}')") of wrk's)"
