#!/usr/bin/env bash
# Builds the HTTP fuzz targets with clang-14 and libFuzzer, from the sources (no CMake).
#   fuzz/http/build.sh [out-dir]          (default: build-fuzz/)
#   build-fuzz/parse_fuzzer fuzz/http/corpus/parse -max_total_time=180
#   build-fuzz/cleanpath_fuzzer fuzz/http/corpus/cleanpath -max_total_time=180
# Copy the corpus first when new inputs should not land in the repository.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
OUT=${1:-$ROOT/build-fuzz}
mkdir -p "$OUT"
CXX=${CXX:-clang++-14}
# clang-14 with libstdc++ 12 has no <expected>, so the targets use the parts of platform/http
# that do without it.
FLAGS=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$ROOT" -DBOOST_ASIO_NO_DEPRECATED)
SRC="$ROOT/platform/http"
"$CXX" "${FLAGS[@]}" "$ROOT/fuzz/http/parse_fuzzer.cpp" "$SRC/parser.cpp" "$SRC/wire.cpp" \
  "$SRC/sniff.cpp" -o "$OUT/parse_fuzzer"
"$CXX" "${FLAGS[@]}" "$ROOT/fuzz/http/cleanpath_fuzzer.cpp" "$SRC/wire.cpp" \
  -o "$OUT/cleanpath_fuzzer"
echo "built $OUT/parse_fuzzer $OUT/cleanpath_fuzzer"
