#!/usr/bin/env bash
# Start, serve and stop the real service under valgrind memcheck; fails on any definite leak
# or memory error.   usage: valgrind_cycle.sh path/to/quorvel
set -euo pipefail
bin=$1
command -v valgrind >/dev/null || { echo "valgrind missing"; exit 1; }
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo 18123)
log=$(mktemp -d)/valgrind.log
# On epoll whatever EV_HTTP_IO says: memcheck cannot follow what the kernel writes into an
# io_uring's shared memory (served that way, the program answers nothing under valgrind 3.19);
# the address sanitizer covers that path.
EV_HTTP_IO=epoll EV_HTTP=127.0.0.1:$port valgrind --leak-check=full --errors-for-leak-kinds=definite \
  --error-exitcode=99 --log-file="$log" "$bin" &
pid=$!
get() {
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' "$1" >&3
  head -c 12 <&3
  echo
  exec 3<&-
}
for _ in $(seq 1 300); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
for path in / /mailadm/ "/mailadm/clicked?times=1" /metrics /pure-min@3.0.0.css /nothing; do
  get "$path"
done
kill -INT $pid
status=0
wait $pid || status=$?
grep -E "definitely lost|ERROR SUMMARY" "$log" || true
if [ $status -ne 0 ]; then
  echo "exit status $status"
  cat "$log"
  exit 1
fi
echo "valgrind: clean start-serve-stop cycle"
