#!/usr/bin/env bash
# The page's first complete render with many clients (10^4 unless given),
# beside the time of the API calls that the render makes, and a search.
# Runs as root in a private registry tree (the browser tests' launcher).
#   bench/page/run.sh BUILD_DIR [CLIENTS]
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
launcher=$build/tests/browser/page_browser_test
if [[ ! -x $launcher || ! -d $build/tests/browser/node_modules ]]; then
  echo "bench/page: $build has no browser tests built (configure with QEL_BUILD_TESTS=ON)" >&2
  exit 1
fi
export VORN_HOST=$build/host/vorn-webapi
export VORN_MODULE=$build/libQELServerPair.so
export HOLD_LOCK=$build/tests/browser/hold_lock
export BROWSER_MODULES=$build/tests/browser/node_modules
export BROWSER_ARTIFACTS=$build/bench/page
CHROMIUM=$(command -v chromium)
export CHROMIUM
export PAGE_BENCH_CLIENTS=${2:-10000}
exec "$launcher" "$here/page_bench.mjs"
