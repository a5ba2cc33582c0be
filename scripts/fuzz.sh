#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) in their own
# build tree and runs each a short time over a copy of its corpus
# (fuzz/corpus/NAME), so that a target that no longer builds, or an input
# that the corpus grows to that crashes, fails CI. Run as root: the handlers'
# target takes a private registry tree.
#   scripts/fuzz.sh BUILD_DIR [JOBS]
# FUZZ_SECONDS=N runs each target N seconds (15 by default). A crashing
# input is kept as BUILD_DIR/crash-NAME-*; BUILD_DIR/fuzz/NAME-replay runs it
# again without the fuzzer.
set -euo pipefail
build=${1:?usage: scripts/fuzz.sh BUILD_DIR [JOBS]}
jobs=${2:-$(nproc)}
seconds=${FUZZ_SECONDS:-15}
cd "$(dirname "$0")/.."
build=$(realpath -m "$build")

# Each target and the corpus it runs over.
targets=(section_file json_sorter serve_request handlers)

generator=()
[[ -f $build/CMakeCache.txt ]] || generator=(-G Ninja)
CC=clang CXX=clang++ cmake "${generator[@]}" -S . -B "$build" "-DVORN_PREFIX=$build/devroot" \
  -DQEL_BUILD_FUZZ=ON -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]/%/_fuzz}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for name in "${targets[@]}"; do
  mkdir -p "$work/$name"
  cp -r "fuzz/corpus/$name/." "$work/$name/"
  echo "fuzzing $name for ${seconds} s over $(find "$work/$name" -type f | wc -l) inputs"
  if ! "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$build/crash-$name-" "$work/$name" >"$work/$name.log" 2>&1; then
    cat "$work/$name.log" >&2
    echo "fuzz target $name failed; the input is kept as $build/crash-$name-*" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$work/$name.log" | sed "s/^/  /" || true
done
