#!/usr/bin/env bash
# The build of the first make run: the module, vorn-webapi and qel-registry
# in a new tree, with Ninja (what make run configures a new tree with)
# against Unix Makefiles (the baseline), measured in turns in this one run
# on this checkout. Prints the best time of each and their ratio.
#   bench/first_run.sh [JOBS] [ROUNDS]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
jobs=${1:-8}
rounds=${2:-2}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Milliseconds to build the three targets in a new tree made by generator $1.
build_ms() {
  local dir=$work/tree
  rm -rf "$dir"
  cmake -G "$1" -S "$src" -B "$dir" -DVORN_PREFIX="$dir/devroot" >/dev/null
  local start end
  start=$(date +%s%N)
  cmake --build "$dir" -j "$jobs" --target QELServerPair vorn-webapi qel-registry >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

best_make=
best_ninja=
for ((i = 0; i < rounds; i++)); do
  m=$(build_ms "Unix Makefiles")
  n=$(build_ms Ninja)
  echo "round $((i + 1)): make $m ms, ninja $n ms"
  [[ -z $best_make || $m -lt $best_make ]] && best_make=$m
  [[ -z $best_ninja || $n -lt $best_ninja ]] && best_ninja=$n
done
echo "first make run build (-j $jobs, best of $rounds): make $best_make ms, ninja $best_ninja ms," \
  "ninja/make $((best_ninja * 100 / best_make))%"
