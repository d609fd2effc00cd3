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
