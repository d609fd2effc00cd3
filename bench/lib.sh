# Shared by the benchmark scripts (source it): a scratch folder, processes ended on exit, and
# loopback port helpers.
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0; sleep 0.1; done; return 1; }

# Starts nginx (two workers, in the foreground as one of pids) with the http block read from
# standard input, e.g. `start_nginx <<CONF ... CONF`; the process leaves with the script.
start_nginx() {
  # nginx's workers run as an unprivileged user when started by root: they must be able to reach
  # the files under the scratch folder, which mktemp makes private.
  chmod 755 "$work"
  mkdir -p "$work/nginx/logs"
  {
    echo "worker_processes 2;"
    echo "pid $work/nginx/nginx.pid;"
    echo "error_log $work/nginx/logs/error.log;"
    echo "events { worker_connections 16384; }"
    cat
  } >"$work/nginx/nginx.conf"
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
  pids+=($!)
}

# The median of the numbers on standard input (separated by spaces or lines).
median() { tr ' ' '\n' | grep . | sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

# Holds $2 keep-alive connections to 127.0.0.1:$1 in the background: each asks for the 404 path
# /api/v1/nothing once, reads the answer and stays open and idle. File $3 appears once all are
# open. The holder's pid goes to idle_pid (and to pids).
hold_idle() {
  python3 - "$1" "$2" "$3" <<'PY' &
import resource, socket, sys, time
port, n, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
req = b"GET /api/v1/nothing HTTP/1.1\r\nHost: bench\r\n\r\n"
conns = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    conns.append(s)
for s in conns:  # read each answer; the connection then stays open and idle
    got = b""
    while b"page not found\n" not in got:
        got += s.recv(4096)
open(ready, "w").close()
time.sleep(3600)
PY
  idle_pid=$!
  pids+=("$idle_pid")
  for _ in $(seq 900); do [[ -e "$3" ]] && return 0; sleep 0.1; done
  echo "idle connections did not open" >&2
  return 1
}

# Reads wrk --latency output on standard input; prints "<requests/s> <p99 in ms>", and a third
# word "errors" when wrk counted socket errors.
wrk_summary() {
  awk '
    function ms(v) {
      if (v ~ /us$/) { sub(/us$/, "", v); return v / 1000 }
      if (v ~ /ms$/) { sub(/ms$/, "", v); return v + 0 }
      if (v ~ /s$/)  { sub(/s$/, "", v);  return v * 1000 }
      return v
    }
    /Requests\/sec/ { rps = $2 }
    /^ +99%/ { p99 = ms($2) }
    /Socket errors/ { errs = " errors" }
    END { printf "%s %s%s\n", rps, p99, errs }'
}
