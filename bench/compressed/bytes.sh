#!/usr/bin/env bash
# Bytes a browser downloads for a page and the assets it names, before and after compression.
#
#   bench/compressed/bytes.sh [program] [program before]     (default: build/quorvel, and the
#                                                             same program without Accept-Encoding)
#
# For "/" and "/mailadm/", fetches the page with a browser's Accept-Encoding ("gzip, deflate,
# br"), then every local script, style sheet, icon and manifest it names, and "/favicon.ico",
# which browsers ask for on their own. Counts what crosses the wire: status line, headers and
# body. The program before is fetched the same way; without one, "before" is the same program
# asked without Accept-Encoding (the bytes of every answer before compression existed).
set -euo pipefail
cd "$(dirname "$0")/../.."
after=${1:-build/quorvel}
before=${2:-}
browser="gzip, deflate, br"

source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

# port page accept-encoding -> lines "bytes path" and a last line "total bytes"
transfer() {
  local port=$1 page=$2 ae=$3 total=0 n path
  curl -s --compressed -o "$work/page.html" "http://127.0.0.1:$port$page"
  local paths
  paths=$(grep -oE '(src|href)="/[^"/][^"]*"' "$work/page.html" | grep -vE 'href="/mailadm/"' |
    sed -E 's/^[a-z]+="(.*)"$/\1/' | sort -u)
  for path in "$page" $paths /favicon.ico; do
    n=$(curl -s -o /dev/null -w '%{size_header} %{size_download}' ${ae:+-H "Accept-Encoding: $ae"} \
      "http://127.0.0.1:$port$path" | awk '{print $1 + $2}')
    echo "$n $path"
    total=$((total + n))
  done
  echo "$total total"
}

start_quorvel "$after"
aport=$qport bport=$qport bae=""
if [ -n "$before" ]; then start_quorvel "$before"; bport=$qport bae=$browser; fi

for page in / /mailadm/; do
  transfer "$bport" "$page" "$bae" >"$work/before"
  transfer "$aport" "$page" "$browser" >"$work/after"
  echo "page $page (status line + headers + body, bytes)"
  join -1 2 -2 2 -o 0,1.1,2.1 <(sort -k2 "$work/before") <(sort -k2 "$work/after") |
    awk '{printf "  %-30s before %7d  after %7d  %6.2fx less\n", $1, $2, $3, $2 / $3}'
done
