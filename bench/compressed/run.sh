#!/usr/bin/env bash
# Compressed assets, quorvel against nginx serving the same precompressed files, side by side.
#
#   bench/compressed/run.sh [path of the quorvel program]     (default: build/quorvel)
#
# nginx (gzip_static and, with Debian's libnginx-mod-http-brotli-static, brotli_static) gets the
# assets and the gzip and brotli forms that the build made for quorvel. Before any load, each
# route is fetched from both servers with each Accept-Encoding below and must come back 200 with
# the same Content-Encoding and the same bytes. Each route is then loaded with wrk (64
# connections, 2 threads, DURATION, default 10 s) on both servers with a browser's
# Accept-Encoding ("gzip, deflate, br": brotli) and with "gzip" alone, in ROUNDS rounds (default
# 3) that alternate which server goes first. Prints the median requests/s per route and coding
# and the median of the rounds' ratios quorvel/nginx (target >= 1.0). Results also go to
# bench/out/compressed.txt. Needs nginx, wrk and libnginx-mod-http-brotli-static (Debian).
set -euo pipefail
cd "$(dirname "$0")/../.."
program=${1:-build/quorvel}
duration=${DURATION:-10s}
conns=${CONNS:-64}
rounds=${ROUNDS:-3}
forms=${FORMS:-build/quorvel-build/app/root_files.embed/forms/assets}
brotli_module=/usr/lib/nginx/modules/ngx_http_brotli_static_module.so

[ -x "$program" ] || { echo "no program at $program (build the release preset first)" >&2; exit 1; }
[ -d "$forms" ] || { echo "no compressed forms in $forms (build the release preset)" >&2; exit 1; }
command -v nginx >/dev/null && command -v wrk >/dev/null && [ -f "$brotli_module" ] ||
  { echo "needs nginx, wrk and libnginx-mod-http-brotli-static (Debian)" >&2; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

start_quorvel "$program"

# The same files for nginx: the assets, and next to each the forms the build kept (an empty
# form file is one not kept).
root=$work/www
copy_assets "$root"
for f in "$forms"/*.gz "$forms"/*.br; do
  [ -s "$f" ] && cp "$f" "$root/"
done

nport=$(free_port)
NGINX_MAIN="load_module $brotli_module;" start_nginx <<CONF
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  types { text/html html; text/css css; text/javascript js; application/manifest+json webmanifest; }
  default_type text/plain;
  charset utf-8;
  charset_types text/css text/javascript;
  etag off;
  gzip_static on;
  gzip_vary on;
  brotli_static on;
  server {
    listen 127.0.0.1:$nport;
    root $root;
    index index.html;
  }
}
CONF
wait_port "$nport" || { cat "$work/nginx/logs/error.log"; exit 1; }

routes=("/htmx@1.9.2.js" "/pure-min@3.0.0.css" "/layout.css" "/")
codings=("gzip, deflate, br" "gzip")

# Both servers must give every route 200, the same coding and the same bytes, or the comparison
# means nothing.
fetch() {  # port path accept-encoding file -> "status coding"
  curl -s -o "$4" -D "$4.h" -H "Accept-Encoding: $3" "http://127.0.0.1:$1$2"
  awk 'NR == 1 {s = $2} tolower($1) == "content-encoding:" {c = $2}
       END {gsub("\r", "", c); print s, (c == "" ? "identity" : c)}' "$4.h"
}
for r in "${routes[@]}"; do
  for ae in "${codings[@]}"; do
    a=$(fetch "$nport" "$r" "$ae" "$work/n.body")
    b=$(fetch "$qport" "$r" "$ae" "$work/q.body")
    if [ "$a" != "$b" ] || ! cmp -s "$work/n.body" "$work/q.body" || [ "${a%% *}" != 200 ]; then
      echo "nginx ($a) and quorvel ($b) differ on $r [$ae]" >&2
      exit 1
    fi
    echo "same answer on $r [$ae]: $a, $(wc -c <"$work/q.body") bytes" >&2
  done
done

npids=$(pgrep -P "${pids[-1]}" | tr '\n' ' ')  # nginx's workers

mkdir -p bench/out
out=bench/out/compressed.txt
declare -A q n ratios qc nc
{
  # Each round loads every route and coding on both servers back to back, the first server
  # alternating between rounds; a route's ratio is the median of its rounds' ratios.
  for round in $(seq "$rounds"); do
    for r in "${routes[@]}"; do
      for ae in "${codings[@]}"; do
        k="$r|$ae"
        wrk_extra=(-H "Accept-Encoding: $ae")
        if (( round % 2 )); then
          read -r a ac < <(rate "$nport" "$r" $npids); read -r b bc < <(rate "$qport" "$r" "$qpid")
        else
          read -r b bc < <(rate "$qport" "$r" "$qpid"); read -r a ac < <(rate "$nport" "$r" $npids)
        fi
        n[$k]+="$a "; q[$k]+="$b "; nc[$k]+="$ac "; qc[$k]+="$bc "
        ratios[$k]+="$(echo "$b / $a" | bc -l) "
        printf 'round %d %-20s %-19s nginx %10s quorvel %10s\n' "$round" "$r" "[$ae]" "$a" "$b" >&2
      done
    done
  done
  printf '%-20s %-19s %6s %10s %11s %6s %8s %10s  %s\n' route accept-encoding bytes nginx_rps \
    quorvel_rps ratio nginx_us quorvel_us "(medians of $rounds rounds; us: server CPU/request)"
  for r in "${routes[@]}"; do
    for ae in "${codings[@]}"; do
      k="$r|$ae"
      bytes=$(curl -s -H "Accept-Encoding: $ae" "http://127.0.0.1:$qport$r" | wc -c)
      printf '%-20s %-19s %6s %10s %11s %6.2f %8s %10s  ratios: %s\n' "$r" "[$ae]" "$bytes" \
        "$(echo "${n[$k]}" | median)" "$(echo "${q[$k]}" | median)" \
        "$(echo "${ratios[$k]}" | median)" "$(echo "${nc[$k]}" | median)" \
        "$(echo "${qc[$k]}" | median)" "$(for x in ${ratios[$k]}; do printf '%.2f ' "$x"; done)"
    done
  done
} | tee "$out"
