#!/usr/bin/env bash
# Instructions per request on "/mailadm/clicked?times=41", counted by callgrind, with tracing
# off and with sampling "always" exporting to a collector stand-in (nginx answering every POST
# with 200; the program's export thread is counted). Each program serves N requests (default
# 2,000) over one keep-alive connection, sent one at a time; a run that serves one request is
# subtracted, so start-up, the stop and the last export drop out. Instruction counts do not
# depend on what else the machine is doing (they repeat within 2-3%), so changes to the traced
# path show here when run.sh's noise hides them.
#
#   bench/telemetry/instructions.sh [program ...]   (default: build/quorvel; several: each in turn)
#   N=500 bench/telemetry/instructions.sh
#   CALLGRIND_OUT=dir bench/telemetry/instructions.sh   (keeps each N-request profile in dir,
#                                                        as callgrind.<program's place>.<mode>)
set -euo pipefail
cd "$(dirname "$0")/../.."
[ $# -gt 0 ] || set -- build/quorvel
n=${N:-2000}
path="/mailadm/clicked?times=41"
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
command -v valgrind >/dev/null && command -v nginx >/dev/null || {
  echo "needs valgrind and nginx" >&2
  exit 1
}

cport=$(free_port)
start_nginx <<CONF
http { access_log off; keepalive_requests 1000000; server { listen 127.0.0.1:$cport; location / { return 200; } } }
CONF
wait_port "$cport" || { cat "$work/nginx/logs/error.log"; exit 1; }

# Sends $2 requests for $path to port $1 over one connection, each after the answer to the one
# before, as wrk sends them (no User-Agent, no Accept).
client() {
  for _ in $(seq "$2"); do
    echo "url = \"http://127.0.0.1:$1$path\""
    echo "output = /dev/null"
  done >"$work/urls"
  curl -s -H "User-Agent:" -H "Accept:" -K "$work/urls"
}

# The instruction total of program $1 under callgrind, with EV_TRACE_ENDPOINT=$2 and
# EV_TRACE_SAMPLE=$3, serving $4 requests and stopped with SIGINT; with CALLGRIND_OUT, the
# profile is kept as $5.
count() {
  local port out=$work/cg.$RANDOM pid
  port=$(free_port)
  EV_HTTP=127.0.0.1:$port EV_TRACE_ENDPOINT=$2 EV_TRACE_SAMPLE=$3 \
    valgrind --tool=callgrind --callgrind-out-file="$out" "$1" 2>/dev/null &
  pid=$!
  for _ in $(seq 300); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.2; done
  client "$port" "$4"
  kill -INT "$pid"
  wait "$pid" || true
  if [ -n "${CALLGRIND_OUT:-}" ] && [ -n "${5:-}" ]; then cp "$out" "$CALLGRIND_OUT/$5"; fi
  callgrind_annotate "$out" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}'
}

# Instructions per request of program $1 with EV_TRACE_ENDPOINT=$2 and EV_TRACE_SAMPLE=$3;
# the profile's name $4.
per_request() {
  local one many
  one=$(count "$1" "$2" "$3" 1)
  many=$(count "$1" "$2" "$3" "$n" "$4")
  echo $(((many - one) / (n - 1)))
}

nth=0
for program in "$@"; do
  nth=$((nth + 1))
  off=$(per_request "$program" "" never "callgrind.$nth.off")
  always=$(per_request "$program" "127.0.0.1:$cport" always "callgrind.$nth.always")
  echo "$program: instructions per request ($n requests, one connection): off $off  always $always  always / off $(python3 -c "print(f'{$always/$off:.2f}')")"
done
