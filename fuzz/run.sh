#!/usr/bin/env bash
# Builds every fuzz target with clang and libFuzzer (address + undefined behaviour sanitizers)
# and runs each one for a while on a scratch copy of its seed corpus.
#
#   fuzz/run.sh [seconds per target]     (default 600)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-600}
if ! command -v clang++-19 >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-19 libclang-rt-19-dev
fi
CC=${CC:-clang-19}
CXX=${CXX:-clang++-19}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER="$CC" \
  -DCMAKE_CXX_COMPILER="$CXX" -DQUORVEL_FUZZ=ON -DQUORVEL_SANITIZE=address >/dev/null
targets=(http_parse:http/corpus/parse http_cleanpath:http/corpus/cleanpath cors:cors/corpus
         range:range/corpus coding:encoding/corpus cron:cron/corpus traceparent:otel/corpus
         addone:mailadm/corpus)
names=()
for t in "${targets[@]}"; do names+=("${t%%:*}_fuzzer"); done
cmake --build build-fuzz --target "${names[@]}"
mkdir -p build-fuzz/corpus
for t in "${targets[@]}"; do
  name=${t%%:*}; seeds=fuzz/${t#*:}
  work=build-fuzz/corpus/$name
  mkdir -p "$work"
  cp -n "$seeds"/* "$work"/ 2>/dev/null || true
  echo "=== $name ($secs s)"
  ./build-fuzz/fuzz/${name}_fuzzer "$work" -max_total_time="$secs" -print_final_stats=1 \
    -artifact_prefix=build-fuzz/ 2>&1 | grep -E "^(stat::|#[0-9]+ *DONE|==|SUMMARY)|cov:" | tail -6
done
