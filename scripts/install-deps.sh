#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
# Idempotent; quiet when everything is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libjsoncpp-dev libmicrohttpd-dev libgnutls28-dev libsystemd-dev libcpp-httplib-dev libcli11-dev
  openssl wrk python3 testssl.sh python3-jsonschema python3-prometheus-client
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  help2man dpkg-dev file systemd curl lintian
  mmdebstrap systemd-container strace
  chromium
)
# The browser tests run Node.js and npm (npm ci installs playwright-core).
# A Node.js from elsewhere (one that brings its own npm) is kept.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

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
