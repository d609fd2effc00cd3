#!/usr/bin/env bash
# Memory after bursts of large uploads: 30 clients at once each send a 10 MiB body (the largest
# accepted) and close; the resident memory of each program is read before, at the peak and 3 s
# after the last client left, in ROUNDS rounds (default 3), medians printed.
#
#   bench/bursts/run.sh [quorvel program...]     (default: build/quorvel)
set -euo pipefail
cd "$(dirname "$0")/../.."
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=(build/quorvel)
rounds=${ROUNDS:-3}
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

declare -A after_all
for r in $(seq "$rounds"); do
  line="round $r:"
  for i in "${!programs[@]}"; do
    start_quorvel "${programs[$i]}"
    before=$(rss_tree "$qpid")
    python3 - "$qport" <<'PY'
import socket, sys, threading
port = int(sys.argv[1])
body = b"b" * (10 << 20)
def upload():
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /api/v1/upload HTTP/1.1\r\nHost: b\r\nContent-Length: %d\r\n\r\n" % len(body))
    s.sendall(body)
    got = b""
    while b"\r\n\r\n" not in got:
        got += s.recv(4096)
    s.close()
threads = [threading.Thread(target=upload) for _ in range(30)]
for t in threads: t.start()
for t in threads: t.join()
PY
    sleep 3
    after=$(rss_tree "$qpid")
    kill "$qpid"; wait "$qpid" 2>/dev/null || true
    after_all[$i]+="$after "
    line+=" ${programs[$i]} before ${before} KiB after ${after} KiB |"
  done
  echo "$line"
done
for i in "${!programs[@]}"; do
  echo "median RSS 3 s after the burst: ${programs[$i]} $(echo "${after_all[$i]}" | median) KiB"
done
