#!/usr/bin/env bash
# Telemetry costs, side by side in one run.
#
#   bench/telemetry/run.sh [path of the quorvel program] [path of htrace_benchmark]
#                          (defaults: build/quorvel, build/quorvel-build/app/htrace_benchmark;
#                          the bench build quorvel_bare is looked for beside the program)
#
# 1. Google Benchmark of the handler path: bare vs Htrace with tracing off (target <= 2%), and
#    the CPU time of one "/metrics" scrape (target < 1 ms).
# 2. wrk on "/mailadm/clicked?times=41" against the program: the bench build without Htrace
#    ("bare", tracing off) against the program with tracing off (Htrace <= 2%); tracing on with
#    "never"; "always" exporting to a collector stand-in (target >= 85% of the off rate); and
#    "always" with a stalled collector and with an absent one (throughput and p99 unchanged).
#    ROUNDS rounds (default 3), the order of the six (or of MODES, say MODES="bare off")
#    reversed every other round; medians of each, and the median of the rounds' ratios, since
#    single runs on a shared machine move by 20-30%.
# Results also go to bench/out/telemetry.txt.
set -euo pipefail
cd "$(dirname "$0")/../.."
program=${1:-build/quorvel}
bench=${2:-build/quorvel-build/app/htrace_benchmark}
bare=$(dirname "$program")/quorvel_bare
duration=${DURATION:-10s}
rounds=${ROUNDS:-3}
conns=${CONNS:-64}
# PIN=1: the program on the first core of PIN_CORES (default "0 1"), wrk (one thread) on the
# second, so that the program is bound by its own CPU and the two do not take turns on a core:
# single runs move less, and requests/s follows the program's CPU per request.
pin_program=() pin_wrk=() wrk_threads=2
if [ "${PIN:-0}" = 1 ]; then
  read -r pin_first pin_second <<<"${PIN_CORES:-0 1}"
  pin_program=(taskset -c "$pin_first") pin_wrk=(taskset -c "$pin_second") wrk_threads=1
  conns=${CONNS:-16}
fi
out=bench/out/telemetry.txt
mkdir -p bench/out
: >"$out"
say() { echo "$@" | tee -a "$out"; }

[ -x "$program" ] && [ -x "$bare" ] || { echo "no program at $program or $bare (build the release preset first)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "needs wrk" >&2; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

if [ -x "$bench" ]; then
  say "== handler path (Google Benchmark, ns per request) =="
  "$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_min_time=0.5 2>/dev/null | grep -E "_median" | tee -a "$out"
  ns() { grep "^$1_median" "$out" | awk '{print $2}'; }
  pct() { python3 -c "print(f'{($1/$2-1)*100:.1f}%')"; }
  say "handler alone, Htrace with tracing off, over the bare handler:"
  say "  fragment by hand, no telemetry: $(pct "$(ns BM_HtraceNoTelemetry)" "$(ns BM_Bare)")"
  say "  fragment by hand, request metrics on: $(pct "$(ns BM_HtraceTracingOffMetricsOn)" "$(ns BM_Bare)")"
  say "  mailadm, request metrics on: $(pct "$(ns BM_MailadmHtraceTracingOffMetricsOn)" "$(ns BM_MailadmBare)")"
fi

# Collector stand-ins: nginx answering every POST with 200 (it reads the body and drops it, and
# costs little CPU, so that the two cores of the machine measure quorvel rather than the
# receiver), and one that accepts and never answers.
cport=$(free_port)
start_nginx <<CONF
http { access_log off; keepalive_requests 1000000; server { listen 127.0.0.1:$cport; location / { return 200; } } }
CONF
wait_port "$cport" || { cat "$work/nginx/logs/error.log"; exit 1; }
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

ms() {  # wrk's latency ("812.00us", "2.64ms", "1.02s") in ms
  awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /[0-9]s$/ && v !~ /ms$/) n *= 1000; print n }'
}

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system CPU of a process

run() {  # name, endpoint, sample[, binary]: one load; appends "rps p99(ms) stop(s)"
  local port; port=$(free_port)
  EV_HTTP=127.0.0.1:$port EV_TRACE_ENDPOINT=$2 EV_TRACE_SAMPLE=$3 "${pin_program[@]}" "${4:-$program}" 2>"$work/$1.log" &
  local pid=$!
  wait_port "$port" || { cat "$work/$1.log"; exit 1; }
  local cpu0; cpu0=$(ticks "$pid")
  "${pin_wrk[@]}" wrk -t"$wrk_threads" -c"$conns" -d"$duration" --latency "http://127.0.0.1:$port/mailadm/clicked?times=41" >"$work/$1.wrk"
  local cpu1; cpu1=$(ticks "$pid")
  local rps p99 cpu
  rps=$(awk '/Requests\/sec/ {print $2}' "$work/$1.wrk")
  p99=$(ms "$(awk '$1=="99%" {print $2}' "$work/$1.wrk")")
  # The program's CPU per request (all its threads), less moved by the machine's other load
  # than requests/s.
  cpu=$(awk -v d=$((cpu1 - cpu0)) -v t="$(getconf CLK_TCK)" '/requests in/ {printf "%.2f", d / t / $1 * 1e6}' "$work/$1.wrk")
  local t0; t0=$(date +%s.%N)
  kill -INT "$pid"; wait "$pid" || true
  local stop; stop=$(python3 -c "import time; print(f'{time.time()-$t0:.2f}')")
  echo "$rps $p99 $stop $cpu" >>"$work/$1.runs"
  printf '  %-8s %12s req/s   p99 %7s ms   stop %ss   CPU %s us/request\n' "$1" "$rps" "$p99" "$stop" "$cpu" | tee -a "$out"
}

read -r -a modes <<<"${MODES:-bare off never always stalled absent}"
say "== wrk -t$wrk_threads -c$conns -d$duration /mailadm/clicked?times=41, $rounds rounds$([ "${PIN:-0}" = 1 ] && echo ", program and wrk on a core each") =="
for round in $(seq "$rounds"); do
  say "round $round"
  order=("${modes[@]}")
  if (( round % 2 == 0 )); then
    order=()
    for (( i = ${#modes[@]} - 1; i >= 0; i-- )); do order+=("${modes[i]}"); done
  fi
  for m in "${order[@]}"; do
    case $m in
      bare) run bare "" never "$bare" ;;
      off) run off "" never ;;
      never) run never "127.0.0.1:$cport" never ;;
      always) run always "127.0.0.1:$cport" always ;;
      stalled) run stalled "127.0.0.1:$sport" always ;;
      absent) run absent "127.0.0.1:$dead" always ;;
    esac
  done
done
col() { awk -v c="$2" '{print $c}' "$work/$1.runs" | median; }
ratios() { paste -d' ' "$work/$1.runs" "$work/$2.runs" | awk '{printf "%.3f ", $1/$5}'; }
say "medians:"
for m in "${modes[@]}"; do
  printf '  %-8s %12.0f req/s   p99 %7.2f ms   stop %.2fs (longest %ss)   CPU %.2f us/request\n' "$m" \
    "$(col "$m" 1)" "$(col "$m" 2)" "$(col "$m" 3)" "$(awk '{print $3}' "$work/$m.runs" | sort -g | tail -1)" \
    "$(col "$m" 4)" | tee -a "$out"
done
cpu_ratios() { paste -d' ' "$work/$1.runs" "$work/$2.runs" | awk '{printf "%.3f ", $4/$8}'; }
ran() { [ -f "$work/$1.runs" ] && [ -f "$work/$2.runs" ]; }
for pair in "off bare" "always off"; do
  set -- $pair
  ran "$1" "$2" || continue
  r=$(cpu_ratios "$1" "$2")
  say "CPU per request, $1 / $2: $(echo "$r" | median) (rounds $r)"
done
for pair in "off bare 0.98" "always off 0.85" "never off -" "stalled always -" "absent always -"; do
  set -- $pair
  ran "$1" "$2" || continue
  r=$(ratios "$1" "$2")
  say "$1 / $2: $(echo "$r" | median) (rounds $r)$([ "$3" != - ] && echo "  target >= $3")"
done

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
