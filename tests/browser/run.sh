#!/usr/bin/env bash
# Runs the browser test, first installing what it needs when missing: Debian's chromium (as
# root) and the pinned npm packages (npm ci).
#
#   tests/browser/run.sh <path of the quorvel program>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/../.."

if [ ! -x /usr/bin/chromium ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "browser test: /usr/bin/chromium is missing; install the Debian package chromium" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends chromium >/dev/null
fi
if [ ! -f node_modules/playwright-core/package.json ]; then
  npm ci --no-audit --no-fund >/dev/null
fi
exec node "$here/click.mjs" "$@"
