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

# Starts the quorvel program $1 on a free port of its own, tracing off; sets qport and qpid.
start_quorvel() {
  qport=$(free_port)
  EV_HTTP=127.0.0.1:$qport EV_TRACE_ENDPOINT= "$1" >/dev/null 2>>"$work/quorvel.log" &
  qpid=$!
  pids+=($qpid)
  wait_port "$qport" || { cat "$work/quorvel.log"; exit 1; }
}

# Resident KiB of process $1 and its children.
rss_tree() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '/VmRSS/ {print $2}' "/proc/$p/status")))
  done
  echo "$total"
}

# Copies the site root's assets as quorvel serves them into the folder $1: from the source tree
# and npm.
copy_assets() {
  mkdir -p "$1"
  cp quorvel/app/root/assets/* "$1/"
  cp node_modules/htmx.org/dist/htmx.min.js "$1/htmx@1.9.2.js"
  cp node_modules/purecss/build/pure-min.css "$1/pure-min@3.0.0.css"
}

# The routes bench/static compares: the two largest assets, the home page and the two rendered
# mailadm pages.
static_routes=("/pure-min@3.0.0.css" "/htmx@1.9.2.js" "/" "/mailadm/" "/mailadm/clicked?times=41")

# Fills the folder $2 with what quorvel on port $1 serves on static_routes, for nginx: assets from
# the source tree and npm (checked byte for byte against quorvel's), the "/mailadm/" page and the
# fragment captured from quorvel itself.
static_root() {
  local port=$1 root=$2 f
  mkdir -p "$root/mailadm"
  copy_assets "$root"
  curl -sf "http://127.0.0.1:$port/mailadm/" -o "$root/mailadm/index.html"
  curl -sf "http://127.0.0.1:$port/mailadm/clicked?times=41" -o "$root/mailadm/clicked"
  for f in pure-min@3.0.0.css htmx@1.9.2.js index.html; do
    curl -sf "http://127.0.0.1:$port/$f" | cmp -s - "$root/$f" || [ "$f" = index.html ] ||
      { echo "served bytes of $f differ from the copy" >&2; exit 1; }
  done
}

# Starts nginx on port $1 serving the folder $2 (as static_root fills it) the way quorvel answers
# static_routes, and waits for it to listen; $3, when given, goes into its server block too.
start_nginx_static() {
  start_nginx <<CONF
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  types { text/html html; text/css css; text/javascript js; text/plain txt; }
  default_type text/plain;
  etag off;
  server {
    listen 127.0.0.1:$1;
    root $2;
    index index.html;
    location = /mailadm/clicked { default_type "text/plain; charset=utf-8"; try_files /mailadm/clicked =404; }
    ${3:-}
  }
}
CONF
  wait_port "$1" || { cat "$work/nginx/logs/error.log"; exit 1; }
}

# Starts nginx (two workers, in the foreground as one of pids) with the http block read from
# standard input, e.g. `start_nginx <<CONF ... CONF`; the process leaves with the script.
# NGINX_MAIN, when set, goes first in the file (main-context lines such as load_module).
start_nginx() {
  # nginx's workers run as an unprivileged user when started by root: they must be able to reach
  # the files under the scratch folder, which mktemp makes private.
  chmod 755 "$work"
  mkdir -p "$work/nginx/logs"
  {
    [ -z "${NGINX_MAIN:-}" ] || echo "$NGINX_MAIN"
    echo "worker_processes 2;"
    echo "pid $work/nginx/nginx.pid;"
    echo "error_log $work/nginx/logs/error.log;"
    echo "events { worker_connections 16384; }"
    cat
  } >"$work/nginx/nginx.conf"
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
  pids+=($!)
}

# The CPU time, user + system in clock ticks, that the processes given have used so far.
ticks() { local t=0 p; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo "$t"; }
# port path pids... -> "requests/s CPU-us-per-request" of one wrk run (-t2, $conns connections,
# $duration; wrk_extra holds further wrk arguments); CPU of the processes given.
wrk_extra=()
rate() {
  local port=$1 path=$2; shift 2
  local c0 c1 res; c0=$(ticks "$@")
  res=$(wrk -t2 -c"$conns" -d"$duration" "${wrk_extra[@]}" "http://127.0.0.1:$port$path")
  c1=$(ticks "$@")
  echo "$res" | awk -v d=$((c1 - c0)) -v t="$(getconf CLK_TCK)" \
    '/requests in/ {n = $1} /^Requests\/sec:/ {r = $2} END {printf "%s %.2f\n", r, d / t / n * 1e6}'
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
