#!/usr/bin/env bash
# make package: a Debian package of a production build (the programs and
# libraries below /usr/vorn, the registry /usr/vorn/etc/vornQEL.info and the
# product's registry lock), built in BUILD_DIR; prints the package's path.
#   scripts/package.sh SOURCE_DIR BUILD_DIR [JOBS]
set -euo pipefail
src=$1
build=$2
jobs=${3:-$(nproc)}
echo "package: building the production tree in $build/" >&2
generator=()
[[ -f $build/CMakeCache.txt ]] || generator=(-G Ninja)
cmake "${generator[@]}" -S "$src" -B "$build" -DVORN_PREFIX= -DQEL_SANITIZE=OFF -DCMAKE_INSTALL_PREFIX=/usr/vorn >/dev/null
cmake --build "$build" -j "$jobs" >&2
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >&2)
ls "$(cd "$build" && pwd)"/*.deb
