#!/usr/bin/env bash
# Memory of idle keep-alive connections, quorvel against nginx (two workers, long keep-alive).
#
#   bench/idle/run.sh [quorvel program...]     (default: build/quorvel)
#
# In each of ROUNDS rounds (default 3) every server is started afresh, IDLE connections
# (default 10,000) each make one request for the same 404 answer, read it and stay open; the
# server's resident memory (nginx: master and workers together) is read before and after.
# Prints bytes per idle connection per round, their medians and the ratio of each quorvel
# program to nginx (target <= 1.0). Several programs (an older build, say) are measured side
# by side.
set -euo pipefail
cd "$(dirname "$0")/../.."
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=(build/quorvel)
rounds=${ROUNDS:-3}
idle=${IDLE:-10000}
command -v nginx >/dev/null || { echo "needs nginx" >&2; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
ulimit -n "$(ulimit -Hn)"

# Opens $idle idle connections to port $1, measures process tree $2, prints bytes per
# connection, then closes them.
measure() {
  local port=$1 pid=$2 ready=$work/ready.$RANDOM
  local before after holder
  sleep 0.5
  before=$(rss_tree "$pid")
  hold_idle "$port" "$idle" "$ready" || return 1
  holder=$idle_pid
  sleep 1
  after=$(rss_tree "$pid")
  kill "$holder"; wait "$holder" 2>/dev/null || true
  echo $(( (after - before) * 1024 / idle ))
}

declare -A results
for r in $(seq "$rounds"); do
  line="round $r:"
  for i in "${!programs[@]}"; do
    start_quorvel "${programs[$i]}"
    curl -s -o /dev/null "http://127.0.0.1:$qport/api/v1/nothing"
    b=$(measure "$qport" "$qpid")
    kill "$qpid"; wait "$qpid" 2>/dev/null || true
    results[q$i]+="$b "
    line+=" ${programs[$i]} $b B |"
  done
  nport=$(free_port)
  rm -rf "$work/nginx"
  start_nginx <<CONF
http {
  access_log off;
  default_type text/plain;
  keepalive_timeout 3600s;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$nport backlog=4096;
    location / { return 404 "404 page not found\n"; }
  }
}
CONF
  npid=${pids[-1]}
  wait_port "$nport"
  b=$(measure "$nport" "$npid")
  kill "$npid"; wait "$npid" 2>/dev/null || true
  results[n]+="$b "
  echo "$line nginx $b B  (bytes per idle connection)"
done
n=$(echo "${results[n]}" | median)
for i in "${!programs[@]}"; do
  q=$(echo "${results[q$i]}" | median)
  echo "median bytes per idle connection: ${programs[$i]} $q  nginx $n  ratio $(awk -v a="$q" -v b="$n" 'BEGIN {printf "%.2f", a / b}')x"
done
