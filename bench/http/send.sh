#!/usr/bin/env bash
# A small answer's head and body sent in one gathered sendmsg against one plain send of the two
# joined (bench/http/send.cpp): the figure behind the server joining small bodies to the head.
#
#   bench/http/send.sh [rounds] [head bytes] [body bytes]     (default 9 171 19: the 404 answer)
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib.sh
g++ -O2 -std=c++20 bench/http/send.cpp -o "$work/send"
"$work/send" "$@"
