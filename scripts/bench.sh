#!/usr/bin/env bash
# make bench: runs every benchmark program of the build.
set -euo pipefail
build=$1
found=0
for b in "$build"/bench/*_bench; do
  [[ -x $b ]] || continue
  found=1
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
[[ $found -eq 1 ]] || echo "no benchmarks built in $build/bench"
