#!/usr/bin/env bash
# Soak: mixed routes under steady load for a long time, tracing "always" to a local OTLP sink
# (nginx answering 200 on /v1/traces) and Prometheus scraping /metrics every second. Samples
# RSS, threads and open descriptors of the service every 30 s.
#
#   bench/soak/run.sh [minutes]    (default 30)
set -euo pipefail
cd "$(dirname "$0")/../.."
minutes=${1:-30}
out=bench/out/soak
mkdir -p "$out"
rm -rf "$out"/*

[ -n "${SKIP_BUILD:-}" ] || { cmake --preset release >/dev/null && cmake --build --preset release >/dev/null; }

port=18080; sink=18090; prom=18091
cat >"$out/nginx.conf" <<CONF
worker_processes 1;
pid $PWD/$out/nginx.pid;
error_log $PWD/$out/nginx-error.log;
events {}
http {
  access_log off;
  client_body_temp_path $PWD/$out/tmp;
  server { listen 127.0.0.1:$sink; location /v1/traces { client_max_body_size 64m; return 200; } }
}
CONF
mkdir -p "$out/tmp"
nginx -c "$PWD/$out/nginx.conf"
cat >"$out/prometheus.yml" <<CONF
global: { scrape_interval: 1s }
scrape_configs:
  - job_name: quorvel
    static_configs: [ { targets: ['127.0.0.1:$port'] } ]
CONF
prometheus --config.file="$out/prometheus.yml" --storage.tsdb.path="$out/tsdb" \
  --web.listen-address=127.0.0.1:$prom >"$out/prometheus.log" 2>&1 &
prom_pid=$!

EV_HTTP=127.0.0.1:$port EV_TRACE_ENDPOINT=127.0.0.1:$sink EV_TRACE_SAMPLE=always \
  ./build/quorvel >"$out/quorvel.log" 2>&1 &
pid=$!
cleanup() { kill -INT $pid 2>/dev/null || true; kill $prom_pid 2>/dev/null || true;
            nginx -c "$PWD/$out/nginx.conf" -s stop 2>/dev/null || true; }
trap cleanup EXIT
sleep 1

sample() {
  local rss threads fds
  rss=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
  threads=$(awk '/Threads/ {print $2}' /proc/$pid/status)
  fds=$(ls /proc/$pid/fd | wc -l)
  echo "$(date +%T) rss_kib=$rss threads=$threads fds=$fds" | tee -a "$out/samples.txt"
}
wrk -t1 -c${CONNECTIONS:-8} -d"${minutes}m" -s bench/soak/mixed.lua "http://127.0.0.1:$port/" >"$out/wrk.txt" 2>&1 &
wrk_pid=$!
while kill -0 $wrk_pid 2>/dev/null; do sample; sleep 30; done
sample
cat "$out/wrk.txt"
kill -INT $pid; wait $pid; echo "exit status $?"
# Growth after warm-up: the sample at minute 2 against the last one.
awk 'NR==5 {split($2,a,"="); base=a[2]} END {split($2,b,"="); printf "rss after warm-up %d KiB, at end %d KiB, growth %.1f%%\n", base, b[2], (b[2]-base)*100/base}' "$out/samples.txt"
