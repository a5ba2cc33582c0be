#!/usr/bin/env bash
# make run's build: the build tool's output goes to a log file, and one line
# tells what was done; when the build fails, its output is shown after all.
#   scripts/quiet-build.sh LOG WHAT COMMAND...
# WHAT names what COMMAND builds ("the module, vorn-webapi and qel-registry
# in build/"). VERBOSE=1 shows the output as it comes (and logs it too).
# Exits with COMMAND's status.
set -uo pipefail
log=$1
what=$2
shift 2
mkdir -p "$(dirname "$log")"

printf 'make run: building %s ... ' "$what"
if [[ ${VERBOSE:-} == 1 ]]; then
  echo
  "$@" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
else
  "$@" >"$log" 2>&1
  status=$?
fi
if [[ $status -ne 0 ]]; then
  echo "failed"
  [[ ${VERBOSE:-} == 1 ]] || cat "$log" >&2
  echo "make run: the build failed with status $status; its output is above and in $log" >&2
  exit "$status"
fi
# Ninja and make both say "Building ..." for each source they compile.
compiled=$(grep -c 'Building ' "$log" || true)
if [[ $compiled -eq 0 ]]; then
  echo "up to date"
elif [[ $compiled -eq 1 ]]; then
  echo "done, 1 file compiled"
else
  echo "done, $compiled files compiled"
fi
