#!/usr/bin/env bash
# Static and rendered pages, quorvel against nginx serving the same bytes, side by side.
#
#   bench/static/run.sh [path of the quorvel program]     (default: build/quorvel)
#
# nginx gets copies of the compiled-in assets and of a "/mailadm/" page and a fragment captured
# from quorvel itself. Each route is loaded with wrk (64 connections, 2 threads, 10 s) on both
# servers, in ROUNDS rounds (default 3) that alternate which server goes first. Prints the median
# requests/s per route and the median of the rounds' ratios quorvel/nginx (target >= 1.0),
# and for the two mailadm routes the ratio to quorvel's own rate for a static file of about the
# same size (target >= 0.9). Results also go to bench/out/static.txt.
set -euo pipefail
cd "$(dirname "$0")/../.."
program=${1:-build/quorvel}
duration=${DURATION:-10s}
conns=${CONNS:-64}
rounds=${ROUNDS:-3}

[ -x "$program" ] || { echo "no program at $program (build the release preset first)" >&2; exit 1; }
command -v nginx >/dev/null && command -v wrk >/dev/null || { echo "needs nginx and wrk" >&2; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

start_quorvel "$program"

# The same bytes for nginx: assets from the source tree and npm, pages captured from quorvel.
root=$work/www
static_root "$qport" "$root"

routes=("${static_routes[@]}")

nport=$(free_port)
start_nginx_static "$nport" "$root"

# Both servers must answer every route 200 with the same bytes, or the comparison means nothing.
for r in "${routes[@]}"; do
  curl -sf "http://127.0.0.1:$nport$r" -o "$work/n.body" || { echo "nginx fails on $r" >&2; tail -3 "$work/nginx/logs/error.log" >&2; exit 1; }
  curl -sf "http://127.0.0.1:$qport$r" | cmp -s - "$work/n.body" || { echo "nginx and quorvel differ on $r" >&2; exit 1; }
done

npids=$(pgrep -P "${pids[-1]}" | tr '\n' ' ')  # nginx's workers

mkdir -p bench/out
out=bench/out/static.txt
# The static file of quorvel's tree closest in size to each rendered page: its peer.
declare -A peer
for r in "/mailadm/" "/mailadm/clicked?times=41"; do
  size=$(curl -s "http://127.0.0.1:$qport$r" | wc -c)
  peer[$r]=$(cd quorvel/app/root/assets && for f in *; do
    echo "$(( $(wc -c <"$f") > size ? $(wc -c <"$f") - size : size - $(wc -c <"$f") )) $f"
  done | sort -n | head -1 | cut -d' ' -f2)
done
declare -A q n ratios p own qc nc
{
  # Each round loads every route on both servers back to back, the first server alternating
  # between rounds (a rendered page's static peer right after it, on quorvel); a route's ratio
  # is the median of its rounds' ratios.
  for round in $(seq "$rounds"); do
    for r in "${routes[@]}"; do
      if (( round % 2 )); then read -r a ac < <(rate "$nport" "$r" $npids); read -r b bc < <(rate "$qport" "$r" "$qpid")
      else read -r b bc < <(rate "$qport" "$r" "$qpid"); read -r a ac < <(rate "$nport" "$r" $npids); fi
      n[$r]+="$a "; q[$r]+="$b "; nc[$r]+="$ac "; qc[$r]+="$bc "
      ratios[$r]+="$(echo "$b / $a" | bc -l) "
      printf 'round %d %-28s nginx %10s quorvel %10s' "$round" "$r" "$a" "$b" >&2
      if [ -n "${peer[$r]:-}" ]; then
        read -r c _ < <(rate "$qport" "/${peer[$r]}" "$qpid")
        p[$r]+="$c "; own[$r]+="$(echo "$b / $c" | bc -l) "
        printf '   peer /%s %10s' "${peer[$r]}" "$c" >&2
      fi
      echo >&2
    done
  done
  printf '%-28s %8s %12s %12s %7s %9s %9s %s\n' route bytes nginx_rps quorvel_rps ratio nginx_us quorvel_us \
    "(medians of $rounds rounds; us: server CPU per request)"
  for r in "${routes[@]}"; do
    bytes=$(curl -s "http://127.0.0.1:$qport$r" | wc -c)
    printf '%-28s %8s %12s %12s %7.2f %9s %9s   ratios: %s\n' "$r" "$bytes" "$(echo "${n[$r]}" | median)" \
      "$(echo "${q[$r]}" | median)" "$(echo "${ratios[$r]}" | median)" "$(echo "${nc[$r]}" | median)" \
      "$(echo "${qc[$r]}" | median)" "$(for x in ${ratios[$r]}; do printf '%.2f ' "$x"; done)"
  done
  echo
  printf '%-28s %-36s %12s %12s %7s\n' rendered static_peer rendered_rps static_rps ratio
  for r in "/mailadm/" "/mailadm/clicked?times=41"; do
    printf '%-28s %-36s %12s %12s %7.2f\n' "$r ($(curl -s "http://127.0.0.1:$qport$r" | wc -c) B)" \
      "/${peer[$r]} ($(wc -c <"quorvel/app/root/assets/${peer[$r]}") B)" \
      "$(echo "${q[$r]}" | median)" "$(echo "${p[$r]}" | median)" "$(echo "${own[$r]}" | median)"
  done
} | tee "$out"
