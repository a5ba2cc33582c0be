#!/usr/bin/env bash
# Where the modules' lines go under the installed unit, and what that costs
# whole requests. In a booted Debian 12 root, the package of this source
# (as served_bench installs it) runs in turn with the lines
#   journal    in the system journal (the unit without --module-log),
#   namespace  in a journal of the unit's own (the same with
#              LogNamespace=vorn-webapi),
#   file       in the module log (the unit as shipped),
# and each design is measured on the same registry, rounds alternating
# between the designs (BENCH_ROUNDS, 7 unless given):
#   - one "get" through HTTP to the unit beside the same call as root
#     (vorn-webapi call, in the same round), at 10^4 shares and at 5,000
#     clients (25,000 shares): the median of the rounds and their ratio;
#   - 30 gets at once at 10^4 shares: how many are answered 200;
#   - 15 clients asking gets one after another for BENCH_SECONDS (15) at
#     5,000 clients: gets answered 200 per second, and the others;
#   - in the same rounds, the id changes alone of the get's privileged
#     sections (served_floor --ids-only, one for every three of the get's
#     lines), under the service user's identity with the unit's system call
#     filter: what a get costs beyond the call as root before any line goes
#     anywhere.
# Goals: one get within 3x the call as root; 30 gets at once all answered;
# at least 5 gets/s with 15 at once.
#   bench/served/module_log_bench.sh BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
# shellcheck source=../../tests/packaging/booted_lib.sh
source "$source_dir/tests/packaging/booted_lib.sh"
build=$(cd "$1" && pwd)
rounds=${BENCH_ROUNDS:-7}
floor_program=$build/bench/served_floor
[[ -x $floor_program ]] || { echo "module_log_bench: $floor_program is not built" >&2; exit 1; }
seconds=${BENCH_SECONDS:-15}
designs=(journal namespace file)
[[ $(id -u) == 0 ]] || { echo "module_log_bench: needs root (systemd-nspawn)" >&2; exit 1; }

booted_with_package module_log_bench "$source_dir" "$build"
cp "$floor_program" "$root/root/served_floor"
cat >"$root/etc/systemd/system/ids-floor.service" <<'EOF'
[Unit]
Description=The id changes of a get's sections (module_log_bench)
[Service]
Type=oneshot
EnvironmentFile=/run/ids-floor.env
ExecStart=/root/served_floor --ids-only vorn-webapi $FLOOR_LINES
StandardOutput=truncate:/run/ids-floor.out
# The service's system call filter: each call pays for it.
NoNewPrivileges=yes
SystemCallFilter=@system-service
SystemCallErrorNumber=EPERM
CapabilityBoundingSet=CAP_SETUID CAP_SETGID
EOF
booted_start
ct dpkg -i /root/package.deb >/dev/null || { echo "module_log_bench: the package does not install" >&2; exit 1; }
unit=vorn-webapi.service
registry=/usr/vorn/etc/vornQEL.info
module_log=/var/log/vorn-webapi/modules.log
dropin=/etc/systemd/system/$unit.d/module-log-bench.conf
ct mkdir -p "/etc/systemd/system/$unit.d"
token=

# The unit with the lines where `design` puts them, restarted and answering.
use() {
  case $1 in
    file) ct rm -f "$dropin" ;;
    journal | namespace)
      ct sh -c "{ echo '[Service]'; echo 'ExecStart=';
                  grep '^ExecStart=' /lib/systemd/system/$unit | sed 's| --module-log [^ ]*||';
                  [ $1 = namespace ] && echo 'LogNamespace=vorn-webapi'; } >$dropin; true" ;;
  esac
  ct systemctl daemon-reload
  ct systemctl restart "$unit"
  for _ in $(seq 1 300); do
    token=$(ct head -n1 /usr/vorn/etc/vorn-webapi.token 2>/dev/null) &&
      [[ -n $token && $(ct curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" \
        "http://127.0.0.1:5000/webapi/entry.cgi?api=VORN.QEL.Server.Pair&version=1&method=list&limit=1") == 200 ]] && return 0
    sleep 0.1
  done
  echo "module_log_bench: the unit does not answer with the $1 design" >&2
  exit 1
}
get_url="http://127.0.0.1:5000/webapi/entry.cgi?api=VORN.QEL.Server.Pair&version=1&method=get&id=client17&additional=%5B%22sync_shares%22%5D"
# One get through HTTP: its time in ms, or "failed".
served() {
  ct curl -s -o /tmp/answer -w '%{time_total}' --max-time 60 -H "Authorization: Bearer $token" "$get_url" |
    awk '{printf "%.3f", $1 * 1000}'
  ct grep -q '^{"success":true' /tmp/answer || { echo "module_log_bench: a get failed: $(ct head -c 200 /tmp/answer)" >&2; exit 1; }
}
# The same through call as root: the process's time in ms.
called() {
  ct sh -c "s=\$(date +%s%N); /usr/vorn/bin/vorn-webapi call VORN.QEL.Server.Pair 1 get id=client17 'additional=[\"sync_shares\"]' >/tmp/answer;
            e=\$(date +%s%N); echo \$(( (e - s) / 1000 ))" | awk '{printf "%.3f", $1 / 1000}'
}
# Where the module's lines are now (a journal's cursor, the file's line
# count), and how many came after that mark.
mark() {
  case $1 in
    file) ct sh -c "wc -l <$module_log" ;;
    journal) ct journalctl --sync; ct journalctl -q -n 1 --show-cursor -o cat --no-pager | sed -n 's/^-- cursor: //p' ;;
    namespace) ct journalctl -q --namespace=vorn-webapi -n 1 --show-cursor -o cat --no-pager | sed -n 's/^-- cursor: //p' ;;
  esac
}
lines_after() {
  case $1 in
    file) echo $(($(ct sh -c "wc -l <$module_log") - $2)) ;;
    journal) ct journalctl --sync; ct journalctl -q -u "$unit" --after-cursor "$2" -o cat --no-pager | grep -c 'WARNING: setres' ;;
    namespace)
      sleep 1  # that journal has no --sync of its own here
      if [[ -n $2 ]]; then
        ct journalctl -q --namespace=vorn-webapi --after-cursor "$2" -o cat --no-pager | grep -c 'WARNING: setres'
      else
        ct journalctl -q --namespace=vorn-webapi -o cat --no-pager | grep -c 'WARNING: setres'
      fi ;;
  esac
}
# N gets at once: how many were answered 200.
at_once() {
  ct sh -c "for i in \$(seq 1 $1); do curl -s -o /dev/null -w '%{http_code}\n' --max-time 120 -H 'Authorization: Bearer $token' '$get_url' & done; wait" |
    grep -c '^200$'
}
# 15 clients, gets one after another for `seconds`: "OK OTHER" answers.
sustained() {
  ct sh -c "end=\$((\$(date +%s) + $seconds));
    for c in \$(seq 1 15); do
      (while [ \$(date +%s) -lt \$end ]; do curl -s -o /dev/null -w '%{http_code}\n' --max-time 60 -H 'Authorization: Bearer $token' '$get_url'; done) &
    done; wait" | awk -v s="$seconds" '$1 == 200 {ok++} $1 != 200 {other++} END {printf "%.2f %d\n", ok / s, other}'
}
# The id changes of a get's sections alone, in ms.
ids_only() {
  ct sh -c "echo FLOOR_LINES=$1 >/run/ids-floor.env; systemctl start ids-floor.service" ||
    { echo "module_log_bench: served_floor failed" >&2; exit 1; }
  ct cat /run/ids-floor.out
}
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
fresh_registry() { booted_registry "$1" >"$root$registry.new" && mv "$root$registry.new" "$root$registry"; }

declare -A s c f lines concurrent rate other result
sizes=(10000 25000)
for n in "${sizes[@]}"; do
  fresh_registry "$n"
  for round in $(seq 1 "$rounds"); do
    for design in "${designs[@]}"; do
      use "$design"
      served >/dev/null  # the worker's first parse of this file, not counted
      m=$(mark "$design")
      s[$n,$design]+="$(served) "
      lines[$n,$design]=$(lines_after "$design" "$m")
      c[$n,$design]+="$(called) "
    done
    f[$n]+="$(ids_only "${lines[$n,file]}") "
  done
done
fresh_registry 10000
for design in "${designs[@]}"; do
  use "$design"
  served >/dev/null
  concurrent[$design]=$(at_once 30)
done
fresh_registry 25000
for design in "${designs[@]}"; do
  use "$design"
  served >/dev/null
  read -r rate[$design] other[$design] <<<"$(sustained)"
done

fmt() { awk -v v="$1" 'BEGIN {if (v >= 100) printf "%.0f ms", v; else printf "%.1f ms", v}'; }
echo "module lines under the unit: $(nproc) CPUs, one get the median of $rounds alternating rounds"
echo "| design | get at 10^4 shares: served / call as root | get at 5,000 clients: served / call as root | 30 gets at once at 10^4 shares: answered | 15 at once at 5,000 clients: gets/s (not 200) |"
echo "|---|---|---|---|---|"
for design in "${designs[@]}"; do
  row="| $design |"
  for n in "${sizes[@]}"; do
    sv=$(tr ' ' '\n' <<<"${s[$n,$design]}" | grep . | median)
    ca=$(tr ' ' '\n' <<<"${c[$n,$design]}" | grep . | median)
    result[$n,$design]=$(awk -v a="$sv" -v b="$ca" 'BEGIN {printf "%.2f", a / b}')
    row+=" $(fmt "$sv") / $(fmt "$ca") = ${result[$n,$design]}x (${lines[$n,$design]} lines) |"
  done
  row+=" ${concurrent[$design]} of 30 | ${rate[$design]} (${other[$design]}) |"
  echo "$row"
done
row="| the id changes alone (served_floor --ids-only) |"
for n in "${sizes[@]}"; do
  fl=$(tr ' ' '\n' <<<"${f[$n]}" | grep . | median)
  ca=$(tr ' ' '\n' <<<"${c[$n,file]}" | grep . | median)
  row+=" $(fmt "$fl"); call as root plus it $(awk -v a="$fl" -v b="$ca" 'BEGIN {printf "%.2f", (a + b) / b}')x the call |"
done
echo "$row | | |"
for design in "${designs[@]}"; do
  worst=$(awk -v a="${result[10000,$design]}" -v b="${result[25000,$design]}" 'BEGIN {print (a > b) ? a : b}')
  met=$(awk -v w="$worst" -v c="${concurrent[$design]}" -v r="${rate[$design]}" 'BEGIN {print (w <= 3 && c == 30 && r >= 5) ? "met" : "MISSED"}')
  echo "goals for $design (get within 3x the call as root: worst ${worst}x; 30 of 30 at once: ${concurrent[$design]}; at least 5 gets/s: ${rate[$design]}): $met"
done
