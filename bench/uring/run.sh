#!/usr/bin/env bash
# The HTTP server's two I/O paths against each other and against nginx: the same quorvel program
# started twice, EV_HTTP_IO=epoll and EV_HTTP_IO=io_uring, each on its own port, and nginx
# serving the same bytes (as bench/static sets it up, with bench/http's 404 beside). Every route
# is loaded with wrk on the three, one after another, in ROUNDS rounds that rotate the order.
# Prints per route the medians of requests/s, p99 and CPU per request (user and system apart,
# from /proc), the medians of the rounds' ratios io_uring/epoll, io_uring/nginx and epoll/nginx,
# then system calls per request from one short run per server and route under strace, and the
# decision on the default path (bench/uring/README.md). Results also go to bench/out/uring.txt.
#
#   taskset -c 0,1 bench/uring/run.sh                  # 9 rounds of 10 s per server and route
#   ROUNDS=3 DURATION=5s bench/uring/run.sh
#   ROUTES="/api/v1/nothing /mailadm/" QUORVEL=/tmp/quorvel bench/uring/run.sh
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
ROUNDS=${ROUNDS:-9}
DURATION=${DURATION:-10s}
WARMUP=${WARMUP:-1s}
CONNS=${CONNS:-64}
THREADS=${THREADS:-2}
QUORVEL=${QUORVEL:-$ROOT/build/quorvel}
STRACE_SECONDS=${STRACE_SECONDS:-3}
# bench/http's path: quorvel answers it 404 "404 page not found", and so is nginx told to.
PATH_404=/api/v1/nothing

[[ -x "$QUORVEL" ]] || { echo "no program at $QUORVEL (build the release preset first)" >&2; exit 1; }
QUORVEL=$(realpath "$QUORVEL")
for t in nginx wrk strace; do
  command -v "$t" >/dev/null || { echo "needs nginx, wrk and strace" >&2; exit 1; }
done
cd "$ROOT"

source bench/lib.sh
read -ra routes <<<"${ROUTES:-$PATH_404 ${static_routes[*]}}"
servers=(epoll io_uring nginx)
mkdir -p bench/out
out=bench/out/uring.txt
: >"$out"
say() { printf '%s\n' "$*" | tee -a "$out"; }

declare -A port cpu_pids
# One quorvel with the I/O path $1 on a free port, tracing off, its log in $work/$1.log. Its log
# must say that the connections go through the path asked for: a refused io_uring falls back to
# epoll, and measuring that twice would tell nothing.
start_path() {
  local io=$1 p line
  p=$(free_port)
  EV_HTTP_IO=$io EV_HTTP=127.0.0.1:$p EV_TRACE_ENDPOINT= "$QUORVEL" >/dev/null 2>"$work/$io.log" &
  pids+=("$!")
  port[$io]=$p
  cpu_pids[$io]=$!
  wait_port "$p" || { cat "$work/$io.log" >&2; exit 1; }
  for _ in $(seq 50); do
    line=$(grep -m1 'http: connections through' "$work/$io.log" || true)
    [[ -n "$line" ]] && break
    sleep 0.1
  done
  case "$line" in
    *"connections through $io") ;;
    *) echo "EV_HTTP_IO=$io, but the program says: ${line:-nothing on its I/O path}" >&2; exit 1 ;;
  esac
  say "quorvel EV_HTTP_IO=$io on port $p, pid ${cpu_pids[$io]}: ${line#* * }"
}

say "quorvel I/O paths and nginx, $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- . || echo ' (tree changed)')"
say "program $QUORVEL, kernel $(uname -r), CPUs $(taskset -pc $$ | sed 's/.*: //')"
say "ROUNDS=$ROUNDS DURATION=$DURATION WARMUP=$WARMUP CONNS=$CONNS THREADS=$THREADS STRACE_SECONDS=$STRACE_SECONDS"
start_path epoll
start_path io_uring

# nginx: the bytes of bench/static's routes, taken from the epoll instance, and bench/http's 404.
root=$work/www
static_root "${port[epoll]}" "$root"
port[nginx]=$(free_port)
start_nginx_static "${port[nginx]}" "$root" "location /api/v1/ { return 404 \"404 page not found\\n\"; }"
nmaster=${pids[-1]}
nworkers=$(pgrep -P "$nmaster" | tr '\n' ' ')
[[ -n "$nworkers" ]] || { echo "nginx started no workers" >&2; exit 1; }
cpu_pids[nginx]="$nmaster $nworkers"
say "nginx on port ${port[nginx]}, master $nmaster, workers $nworkers"

# The three must give the same status and the same body bytes on every route, or the comparison
# means nothing.
for r in "${routes[@]}"; do
  for s in "${servers[@]}"; do
    curl -s -o "$work/body.$s" -w '%{http_code}' "http://127.0.0.1:${port[$s]}$r" >"$work/code.$s" ||
      { echo "$s does not answer $r" >&2; exit 1; }
  done
  for s in io_uring nginx; do
    if ! cmp -s "$work/code.epoll" "$work/code.$s" || ! cmp -s "$work/body.epoll" "$work/body.$s"; then
      echo "epoll and $s differ on $r: status $(cat "$work/code.epoll") against $(cat "$work/code.$s")," \
        "$(wc -c <"$work/body.epoll") against $(wc -c <"$work/body.$s") body bytes" >&2
      exit 1
    fi
  done
  say "same answer from the three on $r: $(cat "$work/code.epoll"), $(wc -c <"$work/body.epoll") body bytes"
done

# User and system CPU time, in clock ticks, that the processes given have used so far (all their
# threads, ended ones too): "<user> <system>".
cpu_ticks() {
  local p
  for p in "$@"; do sed 's/.*) //' "/proc/$p/stat"; done | awk '{u += $12; s += $13} END {print u, s}'
}

# One wrk run of length $1 on server $2, route $3, with the CPU of the server's processes read
# before and after: prints "<requests/s> <p99 ms> <requests> <user us/request> <system us/request>
# <1 if wrk counted socket errors, else 0>".
load() {
  local d=$1 s=$2 path=$3 c0 c1 u0 s0 u1 s1 res rps p99 errs
  # Called in $(...) too, where set -e does not reach: each step checked.
  c0=$(cpu_ticks ${cpu_pids[$s]}) || return 1
  res=$(wrk -t"$THREADS" -c"$CONNS" -d"$d" --latency "http://127.0.0.1:${port[$s]}$path") || return 1
  c1=$(cpu_ticks ${cpu_pids[$s]}) || return 1
  read -r u0 s0 <<<"$c0"
  read -r u1 s1 <<<"$c1"
  read -r rps p99 errs <<<"$(wrk_summary <<<"$res")"
  awk -v rps="$rps" -v p99="$p99" -v err="${errs:+1}" -v du=$((u1 - u0)) -v ds=$((s1 - s0)) \
    -v tck="$(getconf CLK_TCK)" '/requests in/ {n = $1}
    END {if (!n) {print "wrk completed no request" > "/dev/stderr"; exit 1}
         printf "%s %s %d %.2f %.2f %d\n", rps, p99, n, du / tck / n * 1e6, ds / tck / n * 1e6, err}' <<<"$res"
}

for r in "${routes[@]}"; do
  for s in "${servers[@]}"; do load "$WARMUP" "$s" "$r" >/dev/null; done
done

# Each round loads every route on the three servers back to back; the order rotates by one
# from round to round, so that over a multiple of three rounds each server goes first, second
# and third as often.
: >"$work/runs.tsv"
for round in $(seq "$ROUNDS"); do
  order=()
  for i in 0 1 2; do order+=("${servers[(i + round - 1) % 3]}"); done
  for r in "${routes[@]}"; do
    line=$(printf 'round %d %-27s' "$round" "$r")
    for s in "${order[@]}"; do
      res=$(load "$DURATION" "$s" "$r")
      read -r rps p99 n us sy err <<<"$res"
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$round" "$r" "$s" "$rps" "$p99" "$n" "$us" "$sy" "$err" \
        >>"$work/runs.tsv"
      line+=$(printf '  %s %6.0f/s %5.2fms %5.1f+%4.1fus' "$s" "$rps" "$p99" "$us" "$sy")
      (( err == 0 )) || line+=" (socket errors)"
    done
    say "$line"
  done
done

# System calls per request: one short run per server and route with strace counting the calls
# of every thread of the quorvel process (-f on its main pid attaches all its threads and any
# started later) or of nginx's workers. strace slows the server, so these runs count calls and
# are no rate.
: >"$work/sys.tsv"
mkdir -p "$work/strace"
for r in "${routes[@]}"; do
  for s in "${servers[@]}"; do
    table=$work/strace/$s.$(wc -l <"$work/sys.tsv")
    traced=${cpu_pids[$s]}
    [[ $s == nginx ]] && traced=$nworkers
    args=()
    for p in $traced; do args+=(-p "$p"); done
    strace -f -c -o "$table" "${args[@]}" 2>"$table.err" &
    spid=$!
    pids+=("$spid")
    for _ in $(seq 100); do
      (( $(grep -c attached "$table.err" || true) >= ${#args[@]} / 2 )) && break
      kill -0 "$spid" 2>/dev/null || { echo "strace failed on $s:" >&2; cat "$table.err" >&2; exit 1; }
      sleep 0.1
    done
    if grep -v -e attached -e detached "$table.err" | grep -q .; then
      say "strace on $s: $(grep -v -e attached -e detached "$table.err" | head -3 | tr '\n' ' ')"
    fi
    sleep 0.2
    n=$(wrk -t"$THREADS" -c"$CONNS" -d"${STRACE_SECONDS}s" "http://127.0.0.1:${port[$s]}$r" |
      awk '/requests in/ {print $1}')
    kill -INT "$spid"
    wait "$spid" || true
    [[ -s "$table" ]] || { echo "strace left no table for $s on $r:" >&2; cat "$table.err" >&2; exit 1; }
    printf '%s\t%s\t%s\t%s\n' "$r" "$s" "$n" "$table" >>"$work/sys.tsv"
  done
done

python3 - "$work/runs.tsv" "$work/sys.tsv" "$ROUNDS" "$PATH_404" <<'PY' | tee -a "$out"
import collections, statistics, sys

runs_path, sys_path, rounds, path_404 = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
S = ("epoll", "io_uring", "nginx")
med = statistics.median
routes, runs, errs = [], collections.defaultdict(list), 0
for line in open(runs_path):
    rnd, route, srv, rps, p99, n, us, sy, err = line.rstrip("\n").split("\t")
    if route not in routes:
        routes.append(route)
    runs[route, srv].append((int(rnd), float(rps), float(p99), float(us), float(sy)))
    errs += int(err)

def col(route, srv, i):
    return [r[i] for r in runs[route, srv]]

def ratios(route, a, b):
    # Per round: the same round's rates of a and b.
    ra = {r[0]: r[1] for r in runs[route, a]}
    rb = {r[0]: r[1] for r in runs[route, b]}
    return [ra[k] / rb[k] for k in sorted(ra)]

w = max(len(r) for r in routes) + 2
print()
plural = "" if rounds == 1 else "s"
print(f"medians of {rounds} round{plural}")
print(f"{'route':<{w}}" + "".join(f"{s + ' req/s':>15}" for s in S) + "".join(f"{s + ' p99':>14}" for s in S))
for r in routes:
    print(f"{r:<{w}}" + "".join(f"{med(col(r, s, 1)):>15,.0f}" for s in S)
          + "".join(f"{med(col(r, s, 2)):>11.2f} ms" for s in S))
print()
print("server CPU per request, us, user + system (medians)")
print(f"{'route':<{w}}" + "".join(f"{s:>19}" for s in S))
for r in routes:
    print(f"{r:<{w}}" + "".join(f"{med(col(r, s, 3)):>11.2f} +{med(col(r, s, 4)):>6.2f}" for s in S))
print()
print("ratios of requests/s, medians of the rounds' own ratios")
print(f"{'route':<{w}}{'io_uring/epoll':>15}{'io_uring/nginx':>15}{'epoll/nginx':>12}   io_uring/epoll by round")
gain = {}
for r in routes:
    ue = ratios(r, "io_uring", "epoll")
    gain[r] = med(ue)
    print(f"{r:<{w}}{gain[r]:>15.3f}{med(ratios(r, 'io_uring', 'nginx')):>15.2f}"
          f"{med(ratios(r, 'epoll', 'nginx')):>12.2f}   " + " ".join(f"{x:.2f}" for x in ue))
if errs:
    print(f"wrk counted socket errors in {errs} runs")

print()
print("system calls per request, one run under strace -c -f per server and route")
for line in open(sys_path):
    route, srv, n, table = line.rstrip("\n").split("\t")
    n = int(n or 0)
    calls, total = {}, None
    for row in open(table):
        f = row.split()
        # "% time, seconds, usecs/call, calls, [errors,] syscall"; the last row is the total.
        if len(f) >= 5 and f[3].isdigit():
            if f[-1] == "total":
                total = int(f[3])
            else:
                calls[f[-1]] = int(f[3])
    if not n or total is None:
        print(f"{route:<{w}}{srv:<10} no count (requests {n}, table {'read' if total is not None else 'empty'})")
        continue
    top = sorted(calls.items(), key=lambda kv: -kv[1])[:4]
    print(f"{route:<{w}}{srv:<10}{total / n:7.2f} per request ({n:,} requests)   "
          + "  ".join(f"{k} {v / n:.2f}" for k, v in top))

# The rule for the default path (bench/uring/README.md, "Deciding the default").
GAIN, SLOWER, MIN_ROUNDS = 1.15, 0.97, 9
print()
slower = [r for r in routes if gain[r] < SLOWER]
key = [r for r in (path_404, "/mailadm/") if r in gain]
says = ", ".join(f"{r} {gain[r]:.3f}x" for r in key)
if slower:
    verdict = ("epoll stays the default; the io_uring path is to be removed: slower than epoll on "
               + ", ".join(f"{r} ({gain[r]:.3f}x)" for r in slower) + f" (median ratio < {SLOWER})")
elif len(key) == 2 and all(gain[r] >= GAIN for r in key):
    verdict = (f"io_uring becomes the default: io_uring/epoll {says} (>= {GAIN} on both) and no route "
               f"below {SLOWER}")
else:
    verdict = (f"epoll stays the default; the io_uring path stays behind EV_HTTP_IO=io_uring: at parity "
               f"(no route below {SLOWER}), io_uring/epoll {says or 'n/a'} (adoption needs >= {GAIN} on "
               f"{path_404} and /mailadm/)")
if rounds < MIN_ROUNDS:
    print(f"decision: none, {rounds} round{plural} where the rule needs at least {MIN_ROUNDS} (these would say: {verdict})")
elif len(key) < 2:
    print(f"decision: none, the rule needs {path_404} and /mailadm/ among the routes (these would say: {verdict})")
else:
    print(f"decision: {verdict}")
PY
