#!/usr/bin/env bash
# The path that users take: "list", "get" and "delete" through HTTP to the
# installed unit (workers under its identity, every module line into the
# module log) in a booted Debian 12 root, beside the same request through
# `vorn-webapi call` as root (no privileged section logs there), beside the
# floor of the request's prescribed work measured in the same run: the id
# changes of as many privileged sections as the request's lines tell, from
# served_floor --ids-only under the service user (BENCH_FLOOR_LINES=1: also
# the lines, into the journal), for "delete" also its durable whole-file
# write of the registry and its read and split (served_floor reads the file
# inside its timing). N shares, N/5 clients, as registry_bench. Each figure
# is the median (and the minimum is shown) of BENCH_ROUNDS rounds (at least
# 7), the served request, its floor and the call taking turns: each round
# starts one step later. The lines are counted exactly, after a mark taken
# as the line count of the module log itself. From 10^4 shares on, also
# the release of many clients in one "delete" with the unit's audit journal
# on, per client beside one durable write per client (at least 7 rounds).
#   bench/served/served_bench.sh BUILD_DIR [SHARES...]   (default 1000 10000 100000)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
# shellcheck source=../../tests/packaging/booted_lib.sh
source "$source_dir/tests/packaging/booted_lib.sh"
build=$(cd "$1" && pwd)
shift
sizes=("$@")
((${#sizes[@]})) || sizes=(1000 10000 100000)
rounds=${BENCH_ROUNDS:-7}
((rounds >= 7)) || rounds=7
# The lines go to the module log at the speed of memory: the floor is the
# sections' id changes (BENCH_FLOOR_LINES=1: with the lines into the journal,
# as the floor was when the lines went there).
floor_mode=--ids-only
[[ -n ${BENCH_FLOOR_LINES:-} ]] && floor_mode=
[[ $(id -u) == 0 ]] || { echo "served_bench: needs root (systemd-nspawn)" >&2; exit 1; }
floor_program=$build/bench/served_floor
[[ -x $floor_program ]] || { echo "served_bench: $floor_program is not built" >&2; exit 1; }

# The package of this source (make package's production build) in the build
# tree, brought up to date first (an incremental build), so that a package
# left from older sources is never the one measured.
booted_with_package served_bench "$source_dir" "$build"
cp "$floor_program" "$root/root/served_floor"
cat >"$root/etc/systemd/system/served-floor.service" <<'EOF'
[Unit]
Description=The floor of a served request (served_bench)
[Service]
Type=oneshot
EnvironmentFile=/run/served-floor.env
ExecStart=/root/served_floor $FLOOR_ARGS
StandardOutput=truncate:/run/served-floor.out
# As the service's unit: every line kept.
LogRateLimitIntervalSec=1s
LogRateLimitBurst=1000000
EOF
booted_start
ct dpkg -i /root/package.deb >/dev/null || { echo "served_bench: the package does not install" >&2; exit 1; }
# With the audit journal, as the unit has it: a "delete" is read back by one
# read of the registry file in the front end, before its answer, and writes
# no line of its own; so the served "delete" includes its read-back.
for _ in $(seq 1 100); do
  ct curl -s -o /dev/null http://127.0.0.1:5000/ && break
  sleep 0.1
done
unit=vorn-webapi.service
registry=/usr/vorn/etc/vornQEL.info
token=
for _ in $(seq 1 100); do
  token=$(ct head -n1 /usr/vorn/etc/vorn-webapi.token 2>/dev/null) && [[ -n $token ]] && break
  sleep 0.1
done
workers=$(ct sh -c "ps -o pid= --ppid \$(ps -o pid= --ppid $(ct systemctl show -p MainPID --value $unit)) | wc -l")

# The module's lines are in the module log (the unit's --module-log).
module_log=/var/log/vorn-webapi/modules.log
mark() { ct sh -c "wc -l <$module_log"; }
lines_after() { ct tail -n +$(($1 + 1)) "$module_log" | grep -c 'WARNING: setres'; }
fields() {
  case $1 in
    list) echo "-d sort_by=name -d sort_direction=desc -d offset=0 -d limit=50 --data-urlencode additional=[\"sync_shares\"]" ;;
    get) echo "--data-urlencode id=client17 --data-urlencode additional=[\"sync_shares\"]" ;;
    delete) echo "--data-urlencode id=client17 -d id_type=client" ;;
  esac
}
params() {
  case $1 in
    list) echo "sort_by=name sort_direction=desc offset=0 limit=50 'additional=[\"sync_shares\"]'" ;;
    get) echo "id=client17 'additional=[\"sync_shares\"]'" ;;
    delete) echo "id=client17 id_type=client" ;;
  esac
}
# One HTTP request from inside the container: its time in ms (curl's).
served() {
  # shellcheck disable=SC2046
  ct curl -s -o /tmp/answer -w '%{time_total}' --get -H "Authorization: Bearer $token" \
    -d api=VORN.QEL.Server.Pair -d version=1 -d method="$1" $(fields "$1") \
    http://127.0.0.1:5000/webapi/entry.cgi | awk '{printf "%.3f", $1 * 1000}'
  ct grep -q '^{"success":true' /tmp/answer || { echo "served_bench: $1 failed: $(ct head -c 200 /tmp/answer)" >&2; exit 1; }
}
# The same through call as root: the process's time in ms.
called() {
  # shellcheck disable=SC2046
  ct sh -c "s=\$(date +%s%N); /usr/vorn/bin/vorn-webapi call VORN.QEL.Server.Pair 1 $1 $(params "$1") >/tmp/answer;
            e=\$(date +%s%N); echo \$(( (e - s) / 1000 ))" | awk '{printf "%.3f", $1 / 1000}'
}
floor() {
  ct sh -c "echo 'FLOOR_ARGS=$floor_mode vorn-webapi $*' >/run/served-floor.env; systemctl start served-floor.service" ||
    { echo "served_bench: served_floor failed: $(ct journalctl -q -u served-floor -n 3 -o cat)" >&2; exit 1; }
  ct cat /run/served-floor.out
}
# A new version of the registry (another program's write: a rename over it).
fresh_registry() { ct sh -c "cp $registry.template $registry.new && mv $registry.new $registry"; }
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
minimum() { sort -g | head -n 1; }

declare -A result
for n in "${sizes[@]}"; do
  booted_registry "$n" >"$root$registry.template"
  fresh_registry
  bytes=$(stat -c %s "$root$registry.template")
  result[$n,size]=$(awk -v b="$bytes" 'BEGIN {printf "%.1f MB", b / 1e6}')
  for method in list get delete; do
    # One request first, not counted: the worker's first parse of this file.
    [[ $method == delete ]] || served "$method" >/dev/null
    s=() f=() c=() lines=0
    for round in $(seq 1 "$rounds"); do
      # The served request first (its lines tell the floor's sections), then
      # the floor and the call in turns.
      [[ $method == delete ]] && fresh_registry && ct sync
      m=$(mark)
      s+=("$(served "$method")")
      lines=$(lines_after "$m")
      measure_floor() {
        if [[ $method == delete ]]; then
          # Its read and its write: the file read and split, one durable
          # whole-file write for the client (the core library keeps the
          # writes made under the registry lock to its end).
          fresh_registry && ct sync
          f+=("$(floor "$lines" "$registry.template" 1)")
        else
          f+=("$(floor "$lines")")
        fi
      }
      measure_call() {
        [[ $method == delete ]] && fresh_registry && ct sync
        c+=("$(called "$method")")
      }
      if ((round % 2)); then
        measure_floor
        measure_call
      else
        measure_call
        measure_floor
      fi
    done
    result[$n,$method,served]=$(printf '%s\n' "${s[@]}" | median)
    result[$n,$method,floor]=$(printf '%s\n' "${f[@]}" | median)
    result[$n,$method,call]=$(printf '%s\n' "${c[@]}" | median)
    result[$n,$method,served_min]=$(printf '%s\n' "${s[@]}" | minimum)
    result[$n,$method,floor_min]=$(printf '%s\n' "${f[@]}" | minimum)
    result[$n,$method,lines]=$lines
  done
done

fmt() { awk -v v="$1" 'BEGIN {if (v >= 100) printf "%.0f ms", v; else if (v >= 10) printf "%.1f ms", v; else printf "%.2f ms", v}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
echo "served path: $workers workers, $(nproc) CPUs, each figure the median of $rounds alternating rounds (the minimum beside the served one)"
header="| case |"
rule="|---|"
for n in "${sizes[@]}"; do header+=" $n shares (${result[$n,size]}) |"; rule+="---|"; done
echo "$header"
echo "$rule"
top=${sizes[-1]}
declare -A worst share
for method in list get delete; do
  row_f="| \"$method\": floor |" row_s="| \"$method\": served (HTTP, the unit) |" row_c="| \"$method\": call as root |"
  worst[$method]=0
  for n in "${sizes[@]}"; do
    fl=${result[$n,$method,floor]} sv=${result[$n,$method,served]} ca=${result[$n,$method,call]}
    extra=""
    [[ $method == delete ]] && extra=", 1 durable write"
    row_f+=" $(fmt "$fl") (${result[$n,$method,lines]} lines$extra) |"
    r=$(ratio "$sv" "$fl")
    host=$(awk -v s="$sv" -v f="$fl" 'BEGIN {printf "%.0f", 100 * (s - f) / s}')
    row_s+=" $(fmt "$sv") (${r}x floor; beyond it ${host}%; min $(fmt "${result[$n,$method,served_min]}") vs $(fmt "${result[$n,$method,floor_min]}")) |"
    row_c+=" $(fmt "$ca") |"
    worst[$method]=$(awk -v w="${worst[$method]}" -v r="$r" 'BEGIN {print (r > w) ? r : w}')
    [[ $n == "$top" ]] && share[$method]=$host
  done
  echo "$row_f"
  echo "$row_s"
  echo "$row_c"
done
verdict() { awk -v v="$1" -v limit="$2" 'BEGIN {print (v <= limit) ? "met" : "MISSED"}'; }
for method in list get delete; do
  echo "goal \"$method\": served within 1.3x the floor at every size: worst ${worst[$method]}x, $(verdict "${worst[$method]}" 1.3); beyond the floor at $top shares ${share[$method]}% (at most 10%: $(verdict "${share[$method]}" 10))"
done

# Releasing many clients in one "delete" through HTTP, the unit as the
# package sets it up (its audit journal on: after the answer, the journal
# reads the named clients back), 50 clients at 10^4 shares and 20 at 10^5,
# 5 shares each; beside the floor of one durable write of the registry per
# client with the delete's own lines (served_floor). At least 7 rounds, the
# two in turn; figures per client.
release_sizes=()
for n in "${sizes[@]}"; do ((n >= 10000)) && release_sizes+=("$n"); done
if ((${#release_sizes[@]})); then
  ct sh -c 'rm -f /etc/systemd/system/vorn-webapi.service.d/served-bench.conf &&
    systemctl daemon-reload && systemctl restart vorn-webapi.service'
  for _ in $(seq 1 100); do
    ct curl -s -o /dev/null http://127.0.0.1:5000/ && break
    sleep 0.1
  done
  audit=$(ct systemctl show -p ExecStart --value $unit | grep -o -- '--audit-log [^ ;]*' | awk '{print $2}')
  [[ -n $audit ]] || { echo "served_bench: the unit has no audit journal" >&2; exit 1; }
  release_rounds=$((rounds > 7 ? rounds : 7))
  audit_lines() { ct sh -c "test -f $audit && wc -l <$audit || echo 0"; }
  for n in "${release_sizes[@]}"; do
    k=50
    ((n >= 100000)) && k=20
    ids=$(awk -v k=$k -v c=$((n / 5)) 'BEGIN {printf "["; for (i = 0; i < k; i++) printf "%s\"client%d\"", (i ? "," : ""), int(i * c / k); printf "]"}')
    booted_registry "$n" >"$root$registry.template"
    s=() f=() lines=0
    for _ in $(seq 1 "$release_rounds"); do
      fresh_registry && ct sync
      before=$(audit_lines)
      m=$(mark)
      s+=("$(ct curl -s -o /tmp/answer -w '%{time_total}' --get -H "Authorization: Bearer $token" \
        -d api=VORN.QEL.Server.Pair -d version=1 -d method=delete --data-urlencode "id=$ids" -d id_type=client \
        http://127.0.0.1:5000/webapi/entry.cgi | awk '{printf "%.3f", $1 * 1000}')")
      ct grep -q '^{"success":true' /tmp/answer || { echo "served_bench: the release failed: $(ct head -c 200 /tmp/answer)" >&2; exit 1; }
      # The journal's read-back comes after the answer: its line, then on.
      for _ in $(seq 1 1200); do (($(audit_lines) > before)) && break; sleep 0.1; done
      ct sh -c "tail -n 1 $audit" | grep -q '"still_paired":\[\]' || { echo "served_bench: the audit line of the release: $(ct tail -n 1 "$audit" | head -c 300)" >&2; exit 1; }
      emptied=$(ct grep -c '^RunningID=$' $registry)
      ((emptied == 5 * k)) || { echo "served_bench: the release emptied $emptied shares, not $((5 * k))" >&2; exit 1; }
      # The request's lines, counted in the module log after the mark (the
      # read-back is the front end's own read, which logs none).
      lines=$(lines_after "$m")
      fresh_registry && ct sync
      f+=("$(floor "$lines" "$registry.template" "$k")")
    done
    result[$n,release,served]=$(printf '%s\n' "${s[@]}" | median)
    result[$n,release,floor]=$(printf '%s\n' "${f[@]}" | median)
    result[$n,release,clients]=$k
    result[$n,release,lines]=$lines
  done
  echo
  echo "releasing clients of 5 shares each in one \"delete\" (HTTP, the unit with its audit journal), each figure the median of $release_rounds rounds, per client"
  header="| case |" rule="|---|"
  for n in "${release_sizes[@]}"; do header+=" $n shares (${result[$n,size]}), ${result[$n,release,clients]} clients |"; rule+="---|"; done
  echo "$header"
  echo "$rule"
  row_s="| the release, served, per client |" row_f="| floor: one durable write per client with the delete's lines |"
  for n in "${release_sizes[@]}"; do
    k=${result[$n,release,clients]}
    sv=$(awk -v v="${result[$n,release,served]}" -v k="$k" 'BEGIN {print v / k}')
    fl=$(awk -v v="${result[$n,release,floor]}" -v k="$k" 'BEGIN {print v / k}')
    row_s+=" $(fmt "$sv") ($(ratio "$sv" "$fl")x floor) |"
    row_f+=" $(fmt "$fl") (${result[$n,release,lines]} lines in all) |"
    result[$n,release,ratio]=$(ratio "$sv" "$fl")
  done
  echo "$row_s"
  echo "$row_f"
  for n in "${release_sizes[@]}"; do
    echo "goal release at $n shares (served): per client at most 1.5x one durable write: ${result[$n,release,ratio]}x, $(verdict "${result[$n,release,ratio]}" 1.5)"
  done
fi
