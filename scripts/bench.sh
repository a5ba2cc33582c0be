#!/usr/bin/env bash
# make bench: every benchmark of the build, each part after the other:
#   registry   the table of costs as ratios to baselines of the same run
#              (registry_bench: 10^3, 10^4 and 10^5 shares; also 10^6 with
#              BENCH_HUGE=1), docs/performance.md; from 10^4 on also the
#              release of many clients in one "delete" per client beside one
#              durable write (BENCH_RELEASE_ONLY=1: only that)
#   calls      the reads as users run them: whole `vorn-webapi call`
#              processes of "list" and "get" beside the floor of a read (read
#              and split, and the id reads of the privileged sections) at 10^5
#              shares (also 10^6 with BENCH_HUGE=1), at least 7 alternating
#              rounds, min and median, with the system calls per section read;
#              "delete" with the registry on BENCH_DISK beside its read and
#              write (bench/process/call_bench.cpp)
#   micro      the Google Benchmark programs (bench/*_bench but registry_bench,
#              call_bench and fleet_refresh_bench)
#   fleet      the fleet console over real serve processes on loopback: the
#              whole `vorn-webapi fleet` process and its core library (idle
#              refresh of FLEET_SERVERS servers, default 50, a change shown,
#              releases across 20 servers, rounds with unreachable and hung
#              servers, search, sort and a page over 10^6 records, the
#              console's memory; bench/fleet_refresh_bench.cpp), then
#              fleet_memory (the records in process); about 4 minutes
#   front_end  the HTTP front end under attack and load, and serve's CPU
#              and latency per 304 of a revalidated list (bench/front_end)
#   page       the page's render with many clients (bench/page; needs the
#              browser tests built)
#   served     the path users take: "list", "get" and "delete" through HTTP
#              to the installed unit in a booted Debian 12 root, beside
#              `call` as root and the floor of their id changes
#              (bench/served; about 3 minutes; skipped, saying why, where
#              systemd-nspawn cannot boot)
#   module_log where the modules' lines go under the unit: the system
#              journal, a journal of its own, the module log, each with a
#              "get" beside `call` as root and gets at once (bench/served;
#              about 7 minutes; skipped as served is)
# BENCH_ONLY=PART[,PART...] runs only those parts (BENCH_TABLE_ONLY=1 is
# BENCH_ONLY=registry). registry_bench measures the durable writes' rows
# ("delete", `qel-registry add`) a second time with the registry in a
# directory made in BENCH_DISK (default: the build directory, normally on a
# disk, where fsync costs what it does on a server; BENCH_DISK= to skip;
# BENCH_DISK_ONLY=1 for only those rows). Each figure up to 10^5 is the
# median of BENCH_ROUNDS rounds (default 3). Needs root (each part takes
# private namespaces).
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")/.." && pwd)
only=${BENCH_ONLY:-}
[[ ${BENCH_TABLE_ONLY:-0} == 1 ]] && only=registry
wanted() { [[ -z $only || ,$only, == *,$1,* ]]; }

if wanted registry; then
  sizes=(1000 10000 100000)
  [[ ${BENCH_HUGE:-0} == 1 ]] && sizes+=(1000000)
  if [[ ! -x $build/bench/registry_bench ]]; then
    echo "registry_bench not built in $build/bench" >&2
    exit 1
  fi
  echo "== registry_bench ${sizes[*]}"
  BENCH_ROUNDS=${BENCH_ROUNDS-3} BENCH_DISK=${BENCH_DISK-$(cd "$build" && pwd)} \
    "$build/bench/registry_bench" "${sizes[@]}"
fi
if wanted calls; then
  sizes=(100000)
  [[ ${BENCH_HUGE:-0} == 1 ]] && sizes+=(1000000)
  echo "== call_bench ${sizes[*]}"
  BENCH_ROUNDS=${BENCH_ROUNDS-7} BENCH_DISK=${BENCH_DISK-$(cd "$build" && pwd)} \
    "$build/bench/call_bench" "${sizes[@]}"
fi
if wanted micro; then
  for b in "$build"/bench/*_bench; do
    case $(basename "$b") in registry_bench | call_bench | fleet_refresh_bench) continue ;; esac
    [[ -x $b ]] || continue
    echo "== $(basename "$b")"
    "$b" --benchmark_min_time=0.2
  done
fi
if wanted fleet; then
  if [[ -x $build/bench/fleet_refresh_bench ]]; then
    echo "== fleet"
    "$build/bench/fleet_refresh_bench" --gtest_brief=1
    "$build/bench/fleet_memory"
  else
    echo "== fleet: skipped ($build has no tests' support built)"
  fi
fi
if wanted front_end; then
  echo "== front_end"
  python3 "$here/bench/front_end/front_end_bench.py" "$build"
  python3 "$here/bench/front_end/revalidate_bench.py" "$build"
fi
if wanted served; then
  echo "== served"
  BENCH_ROUNDS=${BENCH_ROUNDS-3} "$here/bench/served/served_bench.sh" "$build" || {
    rc=$?
    ((rc == 77)) || exit "$rc"
  }
fi
if wanted module_log; then
  echo "== module_log"
  "$here/bench/served/module_log_bench.sh" "$build" || {
    rc=$?
    ((rc == 77)) || exit "$rc"
  }
fi
if wanted page; then
  if [[ -x $build/tests/browser/page_browser_test ]]; then
    echo "== page"
    "$here/bench/page/run.sh" "$build"
  else
    echo "== page: skipped ($build has no browser tests built)"
  fi
fi
