#!/usr/bin/env bash
# Set-up for a fresh Debian 12 machine (run as root): installs what is missing, fetches the
# pinned front-end files, builds the release preset, then runs the service or the tests.
#
#   tools/setup.sh run     set up, build the service alone and run build/quorvel on its defaults
#   tools/setup.sh test    set up, build and run the whole test suite (release preset)
#   tools/setup.sh build   set up and build only
#
# Every step is skipped when there is nothing to do, so a second call is quick.
set -euo pipefail
cd "$(dirname "$0")/.."
# Let ccache share objects between checkouts in different folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

mode=${1:-build}

packages=(
  cmake ninja-build g++ make ccache pkg-config
  libboost1.81-dev libctemplate-dev libprotobuf-dev protobuf-compiler zlib1g-dev libbrotli-dev
  liburing-dev
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev
  tzdata ca-certificates
)
# Only the tests need these: a real Prometheus, a real browser, valgrind, HAProxy for the
# scale-out run, systemd for systemd-analyze, python3 for the scale-out and probe scripts,
# clang-format for the formatting check.
if [ "$mode" = test ]; then
  packages+=(prometheus chromium valgrind haproxy systemd curl python3 clang-format)
fi
# The machine may bring its own Node.js; Debian's is used only when there is none.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Pinned front-end files: npm ci when the lock file changed since the last install.
if [ -f package-lock.json ]; then
  if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund
  fi
fi

case "$mode" in
  run | test | build) ;;
  *) echo "usage: $0 run|test|build" >&2; exit 2 ;;
esac
cmake --preset release >/dev/null
# The service alone needs only its own target; the tests, fuzz replays and benchmarks are
# built for test and build.
if [ "$mode" = run ]; then
  cmake --build --preset release --target quorvel
  exec ./build/quorvel
fi
cmake --build --preset release
if [ "$mode" = test ]; then
  ctest --preset release
fi
