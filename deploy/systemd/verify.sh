#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks the units there with systemd-analyze
# verify, which loads them without a running systemd and reports unknown or malformed settings
# and commands that are not executable. Any finding fails.
#   usage: verify.sh BUILD_DIR
set -euo pipefail
build=$1
command -v systemd-analyze >/dev/null || { echo "systemd-analyze missing"; exit 1; }
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
cmake --install "$build" --prefix "$root/usr" >/dev/null
cd "$root/usr/lib/systemd/system"
grep -q "^ExecStart=$root/usr/bin/quorvel$" quorvel.service
# The template is checked through one of its instances.
out=$(systemd-analyze verify ./quorvel.service ./quorvel@8081.service ./quorvel.socket \
  ./quorvel@8081.socket 2>&1) && status=0 || status=$?
if [ $status -ne 0 ] || [ -n "$out" ]; then
  echo "$out"
  echo "systemd-analyze verify: status $status"
  exit 1
fi
echo "systemd-analyze verify: quorvel.service, quorvel@8081.service, quorvel.socket and" \
  "quorvel@8081.socket clean"
