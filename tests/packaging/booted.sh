#!/usr/bin/env bash
# The installed package under a real systemd: a Debian 12 root (made once
# with mmdebstrap and cached) booted with systemd-nspawn on a private
# network, the package installed with dpkg, the unit started, and the service
# driven from inside the container as an operator would. One line per check:
# "ok" or "FAIL", and what it measured. Exit 0 when every check passed, 1
# when one failed, 77 (skipped) when the machine cannot make or boot the
# root.
#   tests/packaging/booted.sh PACKAGE_DIR CACHE_DIR SOURCE_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=booted_lib.sh
source "$here/booted_lib.sh"
package_dir=$1
cache=$2
source_dir=$3
[[ $(id -u) == 0 ]] || { echo "FAIL: needs root (systemd-nspawn)"; exit 1; }
debs=("$package_dir"/*.deb)
[[ -f ${debs[0]} && ${#debs[@]} == 1 ]] || { echo "FAIL: not one package in $package_dir"; exit 1; }

failed=0
ok() { printf 'ok   %s\n' "$*"; }
fail() { printf 'FAIL %s\n' "$*"; failed=$((failed + 1)); }
now_ms() { date +%s%3N; }

trap booted_stop EXIT
booted_root "$cache"
cp "${debs[0]}" "$root/root/package.deb"
# A later release of the same package whose settings comments changed, for
# an upgrade over settings the operator edited.
next_work=$(mktemp -d)
dpkg-deb -R "${debs[0]}" "$next_work/pkg"
for f in "$next_work"/pkg/usr/share/vorn-webapi/vorn-webapi.default "$next_work"/pkg/etc/default/vorn-webapi; do
  [[ -f $f ]] && sed -i '1i # A comment that a later release changed.' "$f"
done
sed -i 's/^Version: .*/&+next1/' "$next_work/pkg/DEBIAN/control"
dpkg-deb -b "$next_work/pkg" "$root/root/package-next.deb" >/dev/null || fail "building the changed package"
rm -rf "$next_work"
cp "$source_dir/scripts/sample-registry.sh" "$root/root/"
# Files of the product's other programs and of a user, there before the
# package comes and after it goes.
mkdir -p "$root/usr/vorn/etc" "$root/usr/vorn/bin" "$root/home/alice"
echo "kept" >"$root/usr/vorn/etc/other-program.conf"
printf '#!/bin/sh\necho other\n' >"$root/usr/vorn/bin/other-program"
chmod 755 "$root/usr/vorn/bin/other-program"
echo "private" >"$root/home/alice/secret"
t0=$(now_ms)
booted_start
ok "boot: Debian 12 under systemd-nspawn, running after $(($(now_ms) - t0)) ms"

unit=vorn-webapi.service
log=/var/log/vorn-webapi/vorn-webapi.log
entry=http://127.0.0.1:5000/webapi/entry.cgi
token=

main_pid() { ct systemctl show -p MainPID --value "$unit"; }
children() { ct ps -o pid= --ppid "$1" | tr -d ' '; }
read_token() { token=$(ct head -n1 /usr/vorn/etc/vorn-webapi.token); }
# api METHOD [FIELD=VALUE...] [-- CURL OPTIONS]: the answer's body, then
# its HTTP status on a line of its own.
api() {
  local method=$1 base=$entry auth=$token
  shift
  local fields=()
  while (($#)) && [[ $1 != -- ]]; do fields+=(--data-urlencode "$1"); shift; done
  [[ ${1:-} == -- ]] && shift
  ct curl -s --max-time 120 -w '\n%{http_code}' -H "Authorization: Bearer $auth" --get \
    -d api=VORN.QEL.Server.Pair -d version=1 -d method="$method" "${fields[@]}" "$@" "$base"
}
status_of() { tail -n1 <<<"$1"; }
body_of() { sed '$d' <<<"$1"; }
# Waits until the service answers a list and reads its token; the
# milliseconds it took in $ms (false after 30 s).
wait_serving() {
  local start
  start=$(now_ms)
  for _ in $(seq 1 300); do
    read_token 2>/dev/null || true
    if [[ -n $token && $(status_of "$(api list)") == 200 ]]; then
      ms=$(($(now_ms) - start))
      return 0
    fi
    sleep 0.1
  done
  return 1
}
# The module log's length now, and the module's lines in it after such a
# mark; the journal's position now, and the module's lines that reached the
# journal after it.
module_log=/var/log/vorn-webapi/modules.log
module_mark() { ct sh -c "wc -l <$module_log"; }
module_lines() { ct tail -n +$(($1 + 1)) "$module_log" | grep -c 'WARNING: setres'; }
journal_mark() { ct journalctl --sync; ct journalctl -q -n 1 --show-cursor -o cat --no-pager | sed -n 's/^-- cursor: //p'; }
journal_lines() {
  ct journalctl --sync
  ct journalctl -q -u "$unit" --after-cursor "$1" -o cat --no-pager | grep -c 'WARNING: setres'
}
access_lines() { ct grep -c "access: .* method=$1 " "$log"; }
# Client loops inside the root while the service restarts: CLIENTS loops of
# lists, one connection each, until load_stop (at most 3000 each). Every
# request's HTTP status and curl's exit code go to /root/load.*.
load_start() {
  ct sh -c 'rm -f /root/load.*'
  ct sh -c 'for c in 1 2 3 4; do
      (i=0; while [ ! -e /root/load.stop ] && [ $i -lt 3000 ]; do
        curl -s -o /dev/null -w "%{http_code} %{exitcode}\n" --max-time 60 -H "Authorization: Bearer $0" \
          "$1?api=VORN.QEL.Server.Pair&version=1&method=list" >>/root/load.$c; i=$((i+1)); done) &
    done; wait' "$token" "$entry" &
  load_pid=$!
}
# Stops the loops; sets load_total, load_ok (200), load_refused (curl 7:
# connection refused), load_unanswered (no answer: closed, reset, timed
# out) and load_other (the other statuses).
load_stop() {
  ct touch /root/load.stop
  wait "$load_pid"
  local counts
  counts=$(ct sh -c 'cat /root/load.[0-9]' | awk '{ n++ } $1 == 200 { ok++ } $2 == 7 { refused++ }
    $1 == "000" && $2 != 7 { unanswered++ } $1 != 200 && $1 != "000" { other[$1]++ }
    END { o = ""; for (s in other) o = o s "x" other[s] " "; printf "%d %d %d %d %s\n", n, ok, refused, unanswered, (o == "" ? "none" : o) }')
  read -r load_total load_ok load_refused load_unanswered load_other <<<"$counts"
}

# ---------------------------------------------------------------- install
# A local user makes the registry lock first, with a mode that keeps the
# service's workers out, and never frees it (perl's own semget).
lock_key=43516568
ct setpriv --reuid 65534 --regid 65534 --clear-groups perl -e "defined semget($lock_key, 1, 01000 | 0600) or die \$!" ||
  fail "the registry lock made first as nobody"
out=$(ct dpkg -i /root/package.deb 2>&1) && ok "install: dpkg -i of $(basename "${debs[0]}")" ||
  { fail "install: dpkg -i: $out"; exit 1; }
said=$(grep -A1 '^vorn-webapi: listening on' <<<"$out" | tr '\n' ' ')
[[ $said == *"127.0.0.1:5000"*"/usr/vorn/etc/vorn-webapi.token"* ]] &&
  ok "install tells where it listens and where the token is: $said" || fail "install says: $out"
ct bash /root/sample-registry.sh /usr/vorn/bin/qel-registry /usr/vorn/etc >/dev/null 2>&1 ||
  fail "the sample registry through the installed qel-registry"
ct systemctl start "$unit"
if wait_serving; then
  ok "start: systemctl start, active, answering after $ms ms"
  [[ $(ct systemctl is-active vorn-webapi.socket) == active && $(ct systemctl is-enabled vorn-webapi.socket) == enabled ]] &&
    ct grep -q "listening on http://127.0.0.1:5000/ (the service manager's socket)" "$log" &&
    ok "socket unit: vorn-webapi.socket enabled and active, the service serves the socket it holds" ||
    fail "socket unit: $(ct systemctl is-active vorn-webapi.socket), $(ct grep 'listening on' "$log" | tail -1)"
else
  fail "start: not answering: $(ct systemctl status --no-pager "$unit" 2>&1 | tail -5)"
  exit 1
fi
# The package's lock unit gave the set to root with the product's mode.
lock_set=$(ct awk -v key="$lock_key" '$1 == key { print $3, $5 }' /proc/sysvipc/sem)
[[ $(ct systemctl is-active vorn-webapi-lock.service) == active && $lock_set == "666 0" ]] &&
  ok "registry lock: vorn-webapi-lock.service made the set nobody made first root's, mode 0666" ||
  fail "registry lock: $(ct systemctl is-active vorn-webapi-lock.service), set (perms uid) $lock_set: $(ct journalctl -u vorn-webapi-lock.service --no-pager 2>&1 | tail -3)"
main=$(main_pid)
zygote=$(children "$main")
worker=$(children "$zygote" | head -1)
ids() { ct awk '/^Uid:/ {print $2 "/" $3 "/" $4}' "/proc/$1/status"; }
service_uid=$(ct id -u vorn-webapi)
if [[ $(ids "$main") == "$service_uid/$service_uid/$service_uid" && $(ids "$zygote") == 0/0/0 &&
      $(ids "$worker") == "0/$service_uid/0" ]]; then
  ok "identities: front end $(ids "$main"), zygote $(ids "$zygote"), worker $(ids "$worker") (vorn-webapi is $service_uid)"
else
  fail "identities: front end $(ids "$main"), zygote $(ids "$zygote"), worker $(ids "$worker")"
fi

# ------------------------------------------ readiness and starts that fail
settings=/etc/default/vorn-webapi
[[ $(ct stat -c %a "$settings" 2>/dev/null) == 644 ]] && ct grep -q '^#VORN_WEBAPI_TLS_CERT=' "$settings" &&
  ok "settings: the first installation made $settings from the reference, every line commented" ||
  fail "settings: $settings after the installation: $(ct ls -l "$settings" 2>&1)"
logs=$(ct sh -c 'stat -c "%n %a %U:%G" /var/log/vorn-webapi/*.log' | sed 's|/var/log/vorn-webapi/||' | tr '\n' ' ')
[[ $(grep -o '640 root:adm' <<<"$logs" | wc -l) == 3 ]] &&
  ok "log files made 0640 root:adm under the unit's UMask=0077, as the rotation makes them: $logs" ||
  fail "log files: $logs"
# Type=notify: systemctl restart returns once the server listens, so the
# first request right after it is answered.
t0=$(now_ms)
ct systemctl restart "$unit"
restart_ms=$(($(now_ms) - t0))
read_token
a=$(api list)
[[ $(ct systemctl is-active "$unit") == active && $(status_of "$a") == 200 ]] &&
  ok "readiness: systemctl restart returned after $restart_ms ms with the unit active, and the first list right after it 200" ||
  fail "readiness: after systemctl restart ($restart_ms ms) $(ct systemctl is-active "$unit"), the first list $(status_of "$a")"
# A start that cannot succeed says why in the journal, fails the start job
# and is not restarted over and over.
ct cp -a "$settings" /root/settings.saved
for row in "VORN_WEBAPI_OPTS=\"--worker 4\"|2|--worker" \
           "VORN_WEBAPI_TLS_CERT=/etc/vorn-webapi/missing.pem\nVORN_WEBAPI_TLS_KEY=/etc/vorn-webapi/missing.pem|78|cannot open the TLS certificate /etc/vorn-webapi/missing.pem"; do
  IFS='|' read -r line code says <<<"$row"
  ct sh -c "cat /root/settings.saved >$settings && printf '$line\n' >>$settings"
  cursor=$(journal_mark)
  restarts=$(ct systemctl show -p NRestarts --value "$unit")
  ct systemctl restart "$unit" 2>/dev/null
  rc=$?
  sleep 3
  state=$(ct systemctl is-active "$unit")
  status=$(ct systemctl show -p ExecMainStatus --value "$unit")
  after=$(ct systemctl show -p NRestarts --value "$unit")
  ct journalctl --sync
  reason=$(ct journalctl -q -u "$unit" --after-cursor "$cursor" -o cat --no-pager | grep -m1 -F -- "$says")
  shown=$(ct systemctl status --no-pager -n 20 "$unit" 2>&1 | grep -c -F -- "$says")
  label=$(printf '%s' "$line" | sed 's/\\n/ /g')
  if ((rc != 0)) && [[ $state == failed && $status == "$code" && $restarts == "$after" && -n $reason ]] && ((shown > 0)); then
    ok "failed start ($label): systemctl restart rc $rc, unit $state with status $status, NRestarts $restarts -> $after in 3 s, journal and systemctl status: \"$reason\""
  else
    fail "failed start ($label): rc $rc, $state, status $status, NRestarts $restarts -> $after, journal: '$reason', in status: $shown"
  fi
done
ct cp -a /root/settings.saved "$settings"
ct systemctl reset-failed "$unit"
ct systemctl start "$unit"
wait_serving || fail "serving again after the failed starts"
main=$(main_pid)
zygote=$(children "$main")
worker=$(children "$zygote" | head -1)

# ------------------------------------------------------- the API and page
a=$(api list 'additional=["sync_shares"]')
if [[ $(status_of "$a") == 200 && $(body_of "$a") == *'"total":3'* && $(body_of "$a") == *'"sync_shares":["docs","photos"]'* ]]; then
  ok "list over HTTP: 200, total 3, the shares of c1001"
else
  fail "list over HTTP: $a"
fi
a=$(api get id=c1002)
[[ $(status_of "$a") == 200 && $(body_of "$a") == *'"name":"Bob Workstation"'* ]] &&
  ok "get over HTTP: c1002 is Bob Workstation" || fail "get over HTTP: $a"
a=$(api delete id=c1003 id_type=client)
b=$(api list)
[[ $(body_of "$a") == '{"success":true'* && $(body_of "$b") == *'"total":2'* ]] &&
  ok "delete over HTTP: c1003 released, list total 2 (the registry written inside the sandbox)" ||
  fail "delete over HTTP: $a / $b"
audit=$(ct tail -n1 /var/log/vorn-webapi/audit.log)
[[ $audit == *'"method":"delete"'* && $audit == *'"gone":["c1003"]'* && $audit != *"$token"* ]] &&
  ok "audit journal: the delete of c1003 recorded, c1003 read back as gone, no secret in the line" ||
  fail "audit journal: $audit"
page=$(ct curl -s -o /dev/null -w '%{http_code} %{content_type}' http://127.0.0.1:5000/)
login=$(ct curl -s -o /dev/null -D - "http://127.0.0.1:5000/?token=$token" | tr -d '\r')
[[ $page == "200 text/html"* && $login == "HTTP/1.1 303"* && $login == *"Set-Cookie: vorn_webapi_session="* ]] &&
  ok "page and login: / $page, login 303 with the session cookie" || fail "page and login: $page / $login"

# ----------------------------------------------------------------- sandbox
inside() { ct nsenter -t "$main" -m -- "$@"; }
probe=$(inside sh -c 'cat /home/alice/secret 2>&1; ls -A /home 2>&1 | wc -l; touch /usr/vorn/bin/probe 2>&1;
  touch /etc/probe 2>&1; touch /usr/vorn/etc/.probe && rm /usr/vorn/etc/.probe && echo etc-writable;
  touch /var/log/vorn-webapi/.probe && rm /var/log/vorn-webapi/.probe && echo log-writable')
status=$(ct grep -E '^(NoNewPrivs|Seccomp):' "/proc/$main/status" | tr -s '\t ' ' ' | tr '\n' ' ')
if [[ $probe != *private* && $probe == *"Read-only file system"*"Read-only file system"* &&
      $probe == *etc-writable*log-writable* && $status == *"NoNewPrivs: 1"*"Seccomp: 2"* ]]; then
  ok "sandbox: /home empty and /home/alice/secret unreadable, /usr/vorn/bin and /etc read-only, /usr/vorn/etc and the log directory writable; $status"
else
  fail "sandbox: $probe / $status"
fi
namespaces=$(for pid in "$main" "$zygote" "$worker"; do ct readlink "/proc/$pid/ns/mnt"; done | sort -u)
[[ $(wc -l <<<"$namespaces") == 1 && $namespaces != $(ct readlink /proc/1/ns/mnt) ]] &&
  ok "sandbox: the front end, the zygote and a worker share one mount namespace, not the system's" ||
  fail "sandbox: mount namespaces of front end $main, zygote $zygote, worker $worker: $namespaces"

# ------------------------------------------------------------------ SIGHUP
reloads() { ct grep -c 'serve: reloaded ' "$log"; }
before=$(reloads)
ct systemctl reload "$unit"
ct kill -HUP "$main"
sleep 1
old_token=$token
if [[ $(ct systemctl is-active "$unit") == active && $(main_pid) == "$main" && $(reloads) == $((before + 2)) &&
      $(status_of "$(api list)") == 200 ]]; then
  ok "SIGHUP: systemctl reload and kill -HUP: still active, same pid $main, 2 reloads logged, answering"
else
  fail "SIGHUP: $(ct systemctl is-active "$unit"), pid $(main_pid) (was $main), reloads $(($(reloads) - before))"
fi
# A rotation that leaves the file readable by others (a new file under
# umask 022) is refused by the reload, which says why; the old token stays.
ct sh -c 'umask 022 && echo world-readable-token >/root/token.new && mv /root/token.new /usr/vorn/etc/vorn-webapi.token'
out=$(ct systemctl reload "$unit" 2>&1)
rc=$?
reason=$(ct journalctl -q -u "$unit" -n 20 -o cat --no-pager | grep -m1 'vorn-webapi reload: failed')
a=$(api list)
if ((rc != 0)) && [[ $reason == *"mode 0644"* && $(status_of "$a") == 200 && $(ct systemctl is-active "$unit") == active ]]; then
  ok "token file 0644: systemctl reload rc $rc, \"$reason\"; the old token still 200, the unit active"
else
  fail "token file 0644: systemctl reload rc $rc ($out), journal '$reason', old token $(status_of "$a")"
fi
# The rotation recipe of docs/operations.md keeps the file private.
ct sh -c 'umask 022 && install -m 0600 /dev/null /root/token.new && echo rotated-token-of-the-booted-test >/root/token.new &&
  mv /root/token.new /usr/vorn/etc/vorn-webapi.token'
out=$(ct systemctl reload "$unit" 2>&1)
rc=$?
a=$(api list)
token=rotated-token-of-the-booted-test
b=$(api list)
[[ $rc == 0 && $(status_of "$a") == 401 && $(status_of "$b") == 200 ]] &&
  ok "token rotation (the documented recipe, mode $(ct stat -c %a /usr/vorn/etc/vorn-webapi.token)): systemctl reload rc 0, the old token 401, the new one 200" ||
  fail "token rotation: reload rc $rc ($out), old $(status_of "$a"), new $(status_of "$b")"
token=$old_token
ct sh -c "echo $old_token >/usr/vorn/etc/vorn-webapi.token"
ct systemctl reload "$unit"

# -------------------------------------------------- killed worker, zygote
ct kill -KILL "$worker"
a=$(api list)
[[ $(status_of "$a") == 200 && $(main_pid) == "$main" ]] &&
  ok "killed worker: the next list 200, same front end" || fail "killed worker: $(status_of "$a"), pid $(main_pid)"
restarts=$(ct systemctl show -p NRestarts --value "$unit")
t0=$(now_ms)
ct kill -KILL "$zygote"
sleep 0.5
if wait_serving && [[ $(main_pid) != "$main" ]]; then
  ok "killed zygote: the front end exited, systemd started it again (NRestarts $restarts -> $(ct systemctl show -p NRestarts --value "$unit")), answering $(($(now_ms) - t0)) ms after the kill (RestartSec=500ms)"
else
  fail "killed zygote: not serving again: $(ct systemctl status --no-pager "$unit" 2>&1 | tail -3)"
fi
main=$(main_pid)

# ------------------------------------ restarts under load: no gap, no drop
# Four clients list without a pause while the service restarts and while
# its zygote is killed: no connection may be refused and every request
# must be answered 200 (the socket's backlog holds the new connections; the
# requests in flight are answered before the front end exits).
for how in "systemctl restart" "kill -9 of the zygote"; do
  load_start
  sleep 1
  t0=$(now_ms)
  if [[ $how == systemctl* ]]; then
    ct systemctl restart "$unit"
  else
    ct kill -KILL "$(children "$(main_pid)" | head -1)"
  fi
  for _ in $(seq 1 300); do
    [[ $(main_pid) != "$main" && $(main_pid) != 0 && $(ct systemctl is-active "$unit") == active ]] && break
    sleep 0.1
  done
  sleep 1
  load_stop
  if [[ $(main_pid) != "$main" && $load_total -gt 0 && $load_refused == 0 && $load_unanswered == 0 &&
        $load_ok == "$load_total" ]]; then
    ok "$how under load: $load_total lists by 4 clients, $load_ok answered 200, $load_refused refused, $load_unanswered unanswered (new front end $main -> $(main_pid) within $(($(now_ms) - t0 - 1000)) ms)"
  else
    fail "$how under load: $load_total lists, $load_ok answered 200, $load_refused refused, $load_unanswered unanswered, other statuses: $load_other (front end $main -> $(main_pid))"
  fi
  main=$(main_pid)
done

# ---------------------------------------- volume at 10^4 shares, access log
booted_registry 10000 >"$root/usr/vorn/etc/vornQEL.info"
sections=$(grep -c '^\[' "$root/usr/vorn/etc/vornQEL.info")
declare -A per
for method in list get delete; do
  m0=$(module_mark)
  j0=$(journal_mark)
  case $method in
    list) a=$(api list 'additional=["sync_shares"]') ;;
    get) a=$(api get id=client17) ;;
    delete)
      a=$(api delete id=client18 id_type=client)
      # The audit journal reads the pairing back after the answer: its scan
      # belongs to the delete's volume.
      for _ in $(seq 1 300); do
        ct tail -n1 /var/log/vorn-webapi/audit.log | grep -q '"client18"' && break
        sleep 0.1
      done
      ;;
  esac
  per[$method]=$(module_lines "$m0")
  [[ $(status_of "$a") == 200 && $(body_of "$a") == '{"success":true'* ]] || fail "$method at 10^4 shares: $(head -c 300 <<<"$a")"
  if [[ $method == get ]]; then
    # The get's lines are in the module log, whole, each with its time, the
    # worker's pid, facility and level; none of them in the journal.
    in_journal=$(journal_lines "$j0")
    sample=$(ct tail -n +$((m0 + 1)) "$module_log" | grep -m1 'WARNING: setres')
    torn=$(ct tail -n +$((m0 + 1)) "$module_log" |
      grep -cvE '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\.[0-9]{3}[+-][0-9]{4} vorn-webapi\[[0-9]+\] [a-z0-9]+\.[a-z]+: ' || true)
    pid=$(sed -n 's/^[^ ]* vorn-webapi\[\([0-9]*\)\].*/\1/p' <<<"$sample")
    if ((per[get] > 0 && in_journal == 0 && torn == 0)) && [[ $sample == *" auth.info: "* ]] &&
       ct test "$(ct ps -o ppid= -p "$pid" | tr -d ' ')" = "$(children "$main")"; then
      ok "module log: a get's ${per[get]} lines in $module_log, each whole (e.g. \"$sample\"), from a worker; none in the journal"
    else
      fail "module log: ${per[get]} lines in the file ($torn not whole), $in_journal in the journal, pid '$pid', e.g. '$sample'"
    fi
  fi
done
ok "volume at 10^4 shares ($sections sections): module lines per list ${per[list]}, get ${per[get]}, delete ${per[delete]} (with the audit journal's read-back) ($(awk -v l="${per[list]}" -v s="$sections" 'BEGIN {printf "%.2f", l / s}') per section for list)"
requests=10
a0=$(access_lines list)
m0=$(module_mark)
j0=$(journal_mark)
t0=$(now_ms)
for i in $(seq 1 "$requests"); do api list 'additional=["sync_shares"]' >/dev/null; done
ms=$(($(now_ms) - t0))
a1=$(access_lines list)
lines=$(module_lines "$m0")
in_journal=$(journal_lines "$j0")
suppressed=$(ct journalctl -q --no-pager -o cat | grep -c "Suppressed .* $unit" || true)
if [[ $((a1 - a0)) == "$requests" && $lines == $((requests * per[list])) && $in_journal == 0 && $suppressed == 0 ]]; then
  ok "access log at 10^4 shares: $requests lists in $ms ms, $requests of $requests access lines in $log, all $lines module lines in $module_log and none in the journal, no message suppressed"
else
  fail "access log at 10^4 shares: $((a1 - a0)) of $requests access lines, $lines of $((requests * per[list])) module lines in the module log, $in_journal in the journal, $suppressed suppression notices"
fi
ct bash /root/sample-registry.sh /usr/vorn/bin/qel-registry /usr/vorn/etc >/dev/null 2>&1

# ---------------------------------------------------------------- logrotate
ct logrotate -f /etc/logrotate.d/vorn-webapi
for _ in $(seq 1 50); do
  ct grep -q 'module log opened again' "$log" && break
  sleep 0.1
done
a=$(api get id=c1002)
sleep 0.5
fresh=$(ct grep -c 'WARNING: setres' "$module_log")
if [[ $(status_of "$a") == 200 ]] && ct test -s "$module_log.1" && ((fresh > 0)); then
  ok "logrotate: $module_log moved to $module_log.1, the next get's $fresh lines in the new file"
else
  fail "logrotate: get $(status_of "$a"), $(ct ls /var/log/vorn-webapi | tr '\n' ' '), $fresh lines in the new file"
fi

# ------------------------------------------- TLS from /etc/default/vorn-webapi
# The variables the installed unit takes from /etc/default/vorn-webapi.
vars=$(ct systemctl show -p ExecStart --value "$unit" | grep -o 'VORN_WEBAPI_[A-Z_]*' | sort -u | tr '\n' ' ')
# The certificate where the example of /etc/default/vorn-webapi has it.
tls_cert=/etc/vorn-webapi/cert.pem tls_key=/etc/vorn-webapi/key.pem
ct mkdir -p /etc/vorn-webapi
ct openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout "$tls_key" -out "$tls_cert" \
  >/dev/null 2>&1
ct chmod 600 "$tls_key"
default=
if [[ " $vars" == *" VORN_WEBAPI_TLS_CERT "* && " $vars" == *" VORN_WEBAPI_TLS_KEY "* ]]; then
  default="VORN_WEBAPI_LISTEN=127.0.0.1:5001\nVORN_WEBAPI_TLS_CERT=$tls_cert\nVORN_WEBAPI_TLS_KEY=$tls_key\n"
else
  for v in $vars; do
    [[ $v == *OPTS* || $v == *OPTIONS* || $v == *ARGS* ]] &&
      default="VORN_WEBAPI_LISTEN=127.0.0.1:5001\n$v=\"--tls-cert $tls_cert --tls-key $tls_key\"\n"
  done
fi
if [[ -z $default ]]; then
  echo "SKIP TLS through /etc/default/vorn-webapi: the installed unit reads only $vars from it"
else
  ct cp -a /etc/default/vorn-webapi /root/default.saved 2>/dev/null || ct rm -f /root/default.saved
  ct sh -c "printf '$default' >>/etc/default/vorn-webapi"
  # As the settings file says after a change of the address (stop, then
  # start: a restart of both may start the socket while the service still
  # runs, which systemd refuses); a job that fails shows why.
  restart_both() {
    local cursor
    cursor=$(journal_mark)
    if ! ct sh -c "systemctl daemon-reload && systemctl stop vorn-webapi.socket $unit && systemctl start vorn-webapi.socket $unit" 2>&1; then
      ct journalctl -q --after-cursor "$cursor" -o short --no-pager | grep -i -e vorn-webapi -e fail | tail -8 | sed 's/^/  note: /'
    fi
  }
  https_list() {
    a=
    for _ in $(seq 1 100); do
      a=$(entry=https://127.0.0.1:5001/webapi/entry.cgi api list -- -k)
      [[ $(status_of "$a") == 200 ]] && break
      sleep 0.1
    done
  }
  # The service restarted alone: the socket still listens on 5000, so the
  # server binds 5001 itself and says why.
  ct systemctl restart "$unit"
  https_list
  subject=$(ct sh -c 'openssl s_client -connect 127.0.0.1:5001 </dev/null 2>/dev/null | openssl x509 -noout -subject')
  [[ $(status_of "$a") == 200 && $subject == *localhost* ]] &&
    ct grep -q "passed sockets on 127.0.0.1:5000, none on --listen 127.0.0.1:5001" "$log" &&
    ok "TLS through /etc/default/vorn-webapi: list over https on 5001 200, certificate $subject; with the socket unit not reloaded yet, on a socket of its own, as its log says" ||
    fail "TLS through /etc/default/vorn-webapi: $(status_of "$a"), certificate '$subject', $(ct grep 'passed sockets' "$log" | tail -1)"
  # As the settings file says: the socket unit follows the address.
  restart_both
  https_list
  listen=$(ct systemctl show -p Listen --value vorn-webapi.socket)
  [[ $(status_of "$a") == 200 && $listen == "127.0.0.1:5001 (Stream)" ]] &&
    ct grep -q "listening on https://127.0.0.1:5001/ (the service manager's socket)" "$log" &&
    ok "listen address: after daemon-reload the socket unit listens on $listen from /etc/default/vorn-webapi, and the server serves it" ||
    fail "listen address: socket unit on '$listen', list $(status_of "$a"), $(ct grep 'listening on' "$log" | tail -1)"
  # A renewal hook's reload: a broken certificate fails systemctl reload,
  # saying why, and the server serves on with the old one; a good one is
  # taken and the reload says so.
  main=$(main_pid)
  ct cp -a "$tls_cert" /root/cert.good
  ct sh -c "echo not-a-certificate >$tls_cert"
  out=$(ct systemctl reload "$unit" 2>&1)
  rc=$?
  ct journalctl --sync
  reason=$(ct journalctl -q -u "$unit" -n 20 -o cat --no-pager | grep -m1 'vorn-webapi reload: failed')
  subject=$(ct sh -c 'openssl s_client -connect 127.0.0.1:5001 </dev/null 2>/dev/null | openssl x509 -noout -subject')
  if ((rc != 0)) && [[ $reason == *"TLS certificate"* && $(main_pid) == "$main" && $subject == *localhost* &&
        $(ct systemctl is-active "$unit") == active ]]; then
    ok "reload with a broken certificate: systemctl reload rc $rc, \"$reason\"; same pid $main, still presenting $subject"
  else
    fail "reload with a broken certificate: rc $rc ($out), journal '$reason', pid $main -> $(main_pid), certificate '$subject'"
  fi
  ct cp -a /root/cert.good "$tls_cert"
  out=$(ct systemctl reload "$unit" 2>&1)
  rc=$?
  said=$(ct journalctl -q -u "$unit" -n 20 -o cat --no-pager | grep 'vorn-webapi reload: ' | tail -1)
  [[ $rc == 0 && $said == *"TLS certificate read again"* ]] &&
    ok "reload with the renewed certificate: systemctl reload rc 0, \"$said\"" ||
    fail "reload with the renewed certificate: rc $rc ($out), '$said'"

  # Every example of the settings' reference uncommented at once composes:
  # HTTPS on the network address with the read-only token, no warning.
  metric() { ct curl -sk -H "Authorization: Bearer $token" "$1/metrics" | awk -v n="$2" '$1 == n {print $2}'; }
  ct sh -c "sed -n 's/^#\\(VORN_WEBAPI_[A-Z_]*=\\)/\\1/p' /usr/share/vorn-webapi/vorn-webapi.default |
    grep -v -e '^VORN_WEBAPI_LISTEN=' -e '^VORN_WEBAPI_USER=' >/etc/default/vorn-webapi &&
    echo VORN_WEBAPI_LISTEN=0.0.0.0:5443 >>/etc/default/vorn-webapi"
  restart_both
  a=$(entry=https://127.0.0.1:5443/webapi/entry.cgi api list -- -k)
  read_only=$(ct head -n1 /usr/vorn/etc/vorn-webapi.read-only-token 2>/dev/null)
  b=$(token=$read_only entry=https://127.0.0.1:5443/webapi/entry.cgi api delete id=c1001 id_type=client -- -k)
  exposed=$(metric https://127.0.0.1:5443 vorn_webapi_plain_http_exposed)
  version=$(ct curl -sk -H "Authorization: Bearer $token" https://127.0.0.1:5443/metrics | grep '^vorn_webapi_build_info')
  if [[ $(status_of "$a") == 200 && $(status_of "$b") == 403 && $exposed == 0 &&
        $(ct stat -c %a /usr/vorn/etc/vorn-webapi.read-only-token) == 600 ]] &&
     ! ct grep -q 'plain HTTP on 0.0.0.0:5443' "$log"; then
    ok "settings compose: every example of the reference uncommented: list over https on 0.0.0.0:5443 200, the read-only token (made 0600) refused a delete 403, vorn_webapi_plain_http_exposed $exposed, $version"
  else
    fail "settings compose: https list $(status_of "$a"), read-only delete $(status_of "$b"), exposed '$exposed', $(ct grep 'listening on' "$log" | tail -1)"
  fi
  # Plain HTTP on the network address: warned of at start and in /metrics.
  ct sed -i -e 's/^VORN_WEBAPI_TLS_/#&/' -e 's/:5443$/:5002/' /etc/default/vorn-webapi
  cursor=$(journal_mark)
  restart_both
  exposed=$(metric http://127.0.0.1:5002 vorn_webapi_plain_http_exposed)
  ct journalctl --sync
  warning=$(ct journalctl -q -u "$unit" --after-cursor "$cursor" -o cat --no-pager | grep -m1 'plain HTTP on 0.0.0.0:5002')
  [[ $exposed == 1 && -n $warning ]] && ct grep -q 'warning: serve: plain HTTP on 0.0.0.0:5002' "$log" &&
    ok "plain HTTP on 0.0.0.0:5002: vorn_webapi_plain_http_exposed $exposed; journal and log: \"$warning\"" ||
    fail "plain HTTP on 0.0.0.0:5002: exposed '$exposed', warning '$warning'"
  ct rm -f /usr/vorn/etc/vorn-webapi.read-only-token
  if ct test -f /root/default.saved; then ct cp -a /root/default.saved /etc/default/vorn-webapi; else ct rm -f /etc/default/vorn-webapi; fi
  restart_both
  wait_serving || fail "serving plain HTTP again after the TLS check"
fi

# ------------------------------------------------------------- the console
# vorn-webapi-fleet.service stays disabled after the installation; started,
# it runs as a user of its own with no capability, over an inventory of this
# machine's server (plain HTTP on loopback), and a reload of a bad inventory
# fails and keeps the old one.
fleet=vorn-webapi-fleet.service
fleet_enabled=$(ct systemctl is-enabled "$fleet" 2>/dev/null)
ct sh -c 'install -d -m 0700 -o vorn-webapi-fleet /etc/vorn-webapi/fleet &&
  install -m 0600 -o vorn-webapi-fleet /usr/vorn/etc/vorn-webapi.token /etc/vorn-webapi/fleet/local.read'
cat >"$root/etc/vorn-webapi/fleet.d/local.json" <<'JSON'
[{"targets": ["127.0.0.1:5000"],
  "labels": {"server": "local", "__scheme__": "http", "__vorn_read_token_file": "/etc/vorn-webapi/fleet/local.read"}}]
JSON
ct systemctl start "$fleet"
fleet_get() { ct curl -s --max-time 10 -H "Authorization: Bearer $fleet_token" "http://127.0.0.1:5001$1"; }
fleet_token=
for _ in $(seq 1 100); do
  fleet_token=$(ct head -n1 /var/lib/vorn-webapi-fleet/token 2>/dev/null || true)
  [[ -n $fleet_token && $(fleet_get /fleet/v1/servers) == *'"state":"current"'* ]] && break
  sleep 0.2
done
fleet_pid=$(ct systemctl show -p MainPID --value "$fleet")
fleet_owner=$(ct stat -c %U "/proc/$fleet_pid")
fleet_caps=$(ct awk '/^CapEff:/ {print $2}' "/proc/$fleet_pid/status")
clients=$(fleet_get '/fleet/v1/clients?limit=0')
if [[ $fleet_enabled == disabled && $fleet_owner == vorn-webapi-fleet && $fleet_caps == 0000000000000000 &&
      $clients == *'"partial":false'* ]]; then
  ok "console: disabled after the installation; started, it runs as $fleet_owner (CapEff $fleet_caps) and reads the server: $clients"
else
  fail "console: $fleet_enabled, $(ct systemctl is-active "$fleet"), user $fleet_owner, caps $fleet_caps, clients '$clients': $(ct journalctl -u "$fleet" --no-pager 2>&1 | tail -3)"
fi
echo '[{"targets": ["127.0.0.1:5000"], "labels": {"server": "local"}}]' >"$root/etc/vorn-webapi/fleet.d/other.json"
out=$(ct systemctl reload "$fleet" 2>&1) && rc=0 || rc=$?
servers=$(fleet_get /fleet/v1/servers)
if ((rc != 0)) && [[ $(ct systemctl is-active "$fleet") == active && $servers == *'"server":"local"'* ]] &&
   ct journalctl -q -u "$fleet" --no-pager -o cat | grep -q 'other.json: entry 1'; then
  ok "console reload of a bad inventory: systemctl reload rc $rc, still active with the old inventory, the error in the journal"
else
  fail "console reload of a bad inventory: rc $rc ($out), $(ct systemctl is-active "$fleet"), servers '$servers'"
fi
rm -f "$root/etc/vorn-webapi/fleet.d/other.json"
# The rotation moves the console's log (its own user's) and has it open a new one.
ct logrotate -f /etc/logrotate.d/vorn-webapi
sleep 1
fleet_get /fleet/v1/servers >/dev/null
if ct test -f /var/log/vorn-webapi-fleet/fleet.log.1 && ct grep -q '/fleet/v1/servers' /var/log/vorn-webapi-fleet/fleet.log; then
  ok "console logrotate: fleet.log moved to fleet.log.1, the next request's line in the new file"
else
  fail "console logrotate: $(ct ls -l /var/log/vorn-webapi-fleet | tr '\n' ' ')"
fi
ct systemctl stop "$fleet"
rm -f "$root/etc/vorn-webapi/fleet.d/local.json"
ct rm -rf /etc/vorn-webapi/fleet

# --------------------------------------------------------- restart, stop
main=$(main_pid)
ct systemctl restart "$unit"
if wait_serving && [[ $(main_pid) != "$main" ]]; then
  ok "systemctl restart: a new front end (pid $main -> $(main_pid)), answering after $ms ms"
else
  fail "systemctl restart: $(ct systemctl is-active "$unit")"
fi
t0=$(now_ms)
ct systemctl stop vorn-webapi.socket "$unit"
ms=$(($(now_ms) - t0))
left=$(ct sh -c "cat /sys/fs/cgroup/system.slice/$unit/cgroup.procs 2>/dev/null | wc -l")
if [[ $(ct systemctl is-active "$unit") == inactive && $left == 0 ]] &&
   ! ct curl -s --max-time 2 -o /dev/null http://127.0.0.1:5000/; then
  ok "systemctl stop of the socket and the service: inactive after $ms ms, no process left, the port closed"
else
  fail "systemctl stop: $(ct systemctl is-active "$unit"), $left processes left"
fi

# ---------------------------------------------- upgrade, remove, purge
# The product's files (the registry, the status) and its other programs'
# stay through everything; the service's token through upgrade and remove.
kept_files="/usr/vorn/etc/vornQEL.info /usr/vorn/etc/vornQEL.status /usr/vorn/etc/other-program.conf
  /usr/vorn/bin/other-program"
sums() { ct md5sum $kept_files /usr/vorn/etc/vorn-webapi.token 2>&1; }
product_sums() { ct md5sum $kept_files 2>&1; }
ct systemctl start "$unit"
wait_serving
before=$(sums)
product_before=$(product_sums)
out=$(ct dpkg -i /root/package.deb 2>&1)
rc=$?
if ((rc == 0)) && [[ $(sums) == "$before" ]] && wait_serving; then
  ok "upgrade: dpkg -i of the same package again, the registry, the token and other programs' files unchanged, the service answering"
else
  fail "upgrade: dpkg -i rc $rc: $out"
fi
# An upgrade over edited settings asks nothing, with no terminal to ask on,
# and keeps them.
ct sh -c 'echo VORN_WEBAPI_WORKERS=3 >>/etc/default/vorn-webapi'
settings_sum=$(ct md5sum /etc/default/vorn-webapi)
t0=$(now_ms)
out=$(ct sh -c 'dpkg -i /root/package-next.deb </dev/null' 2>&1)
rc=$?
ms=$(($(now_ms) - t0))
version=$(ct dpkg-query -W -f '${Version}' vorn-qel-server-pair)
if ((rc == 0)) && [[ $out != *"Configuration file"* && $(ct md5sum /etc/default/vorn-webapi) == "$settings_sum" &&
      $version == *+next1 ]] && ct grep -q 'a later release changed' /usr/share/vorn-webapi/vorn-webapi.default &&
   wait_serving && ct grep 'serve: listening on' "$log" | tail -1 | grep -q 'with 3 workers'; then
  ok "upgrade over edited settings: dpkg -i of $version with changed comments, stdin /dev/null, rc 0 in $ms ms, no question, the settings kept (3 workers serving)"
else
  fail "upgrade over edited settings: rc $rc, version $version: $(tail -5 <<<"$out")"
fi
before=$(sums)
out=$(ct dpkg -r vorn-qel-server-pair 2>&1)
rc=$?
gone=$(ct sh -c 'ls /usr/vorn/bin/vorn-webapi /usr/vorn/lib/libQELServerPair.so 2>/dev/null | wc -l')
if ((rc == 0)) && [[ $gone == 0 && $(sums) == "$before" && $(ct systemctl is-active "$unit") != active ]]; then
  ok "remove: dpkg -r stopped the service and took its programs; registry, status, token and other programs' files unchanged"
else
  fail "remove: rc $rc ($out), $gone programs left, $(ct systemctl is-active "$unit")"
fi
ct sh -c 'umask 077 && echo looking >/usr/vorn/etc/vorn-webapi.read-only-token'
out=$(ct dpkg -P vorn-qel-server-pair 2>&1)
rc=$?
left=$(ct sh -c 'ls -d /etc/logrotate.d/vorn-webapi /etc/default/vorn-webapi /usr/vorn/etc/vorn-webapi.token \
  /usr/vorn/etc/vorn-webapi.read-only-token /var/log/vorn-webapi 2>/dev/null')
if ((rc == 0)) && [[ $(product_sums) == "$product_before" && -z $left ]]; then
  ok "purge: dpkg -P took the configuration, the settings, the token files and the logs; registry, status and other programs' files unchanged"
else
  fail "purge: rc $rc ($out), left: $left"
fi

echo "booted: $failed failed"
((failed == 0))
