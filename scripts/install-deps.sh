#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
# Idempotent; quiet when everything is present.
#   scripts/install-deps.sh          everything (make test, make package)
#   scripts/install-deps.sh build    what configuring, building and serving
#                                    need (make build, make run)
set -euo pipefail

# Configuring the tree (the tests' and benchmarks' libraries included, which
# CMake looks for), building it, and serving (curl for make run's line).
packages=(
  build-essential cmake ninja-build pkg-config
  libjsoncpp-dev libmicrohttpd-dev libgnutls28-dev libsystemd-dev libcpp-httplib-dev libcli11-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  help2man curl
)
if [[ ${1:-all} != build ]]; then
  # The tests, the benchmarks, the package and the booted root.
  packages+=(
    openssl wrk python3 testssl.sh python3-jsonschema python3-prometheus-client
    clang libclang-rt-14-dev
    dpkg-dev file systemd lintian
    mmdebstrap systemd-container strace
    iproute2 util-linux
    chromium
  )
  # The browser tests run Node.js and npm (npm ci installs playwright-core).
  # A Node.js from elsewhere (one that brings its own npm) is kept.
  command -v node >/dev/null || packages+=(nodejs)
  command -v npm >/dev/null || packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  sudo=sudo
else
  sudo=
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
