#!/usr/bin/env bash
# make bench: the table of costs as ratios to baselines of the same run
# (registry_bench: 10^3, 10^4 and 10^5 shares; also 10^6 with BENCH_HUGE=1),
# then every Google Benchmark program of the build. BENCH_TABLE_ONLY=1 skips
# the latter. Needs root (each program takes private namespaces).
set -euo pipefail
build=$1
sizes=(1000 10000 100000)
[[ ${BENCH_HUGE:-0} == 1 ]] && sizes+=(1000000)
if [[ -x $build/bench/registry_bench ]]; then
  echo "== registry_bench ${sizes[*]}"
  "$build/bench/registry_bench" "${sizes[@]}"
else
  echo "registry_bench not built in $build/bench"
  exit 1
fi
[[ ${BENCH_TABLE_ONLY:-0} == 1 ]] && exit 0
for b in "$build"/bench/*_bench; do
  [[ -x $b && $(basename "$b") != registry_bench ]] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
