#!/usr/bin/env bash
# A soak of the installed service: the package of this source in a booted
# Debian 12 root (tests/packaging/booted_lib.sh), a registry of SOAK_CLIENTS
# clients and SOAK_SHARES shares (5,000 and 17,435), clients that list, get
# and delete through HTTP on the root's loopback while pairings are added
# beside them with qel-registry add, and, meanwhile, worker kills, zygote
# kills, reloads, log rotations, removals of the registry lock's semaphore
# (ipcrm) and a full log disk. Reports lost pairings, wrong answers, the
# 5xx answers and the failed requests by cause, and the descriptors,
# threads and memory of each process of the service over time.
#   bench/soak/soak.sh BUILD_DIR
# SOAK_SECONDS (180) sets the length; the rate of each disturbance follows
# it (see soak_driver.py). SOAK_READERS (4), SOAK_DELETERS (1) set the
# client loops. SOAK_OUT (BUILD_DIR/soak) keeps the report, the samples and
# the service's logs. Exit 0 when nothing was lost and no answer was wrong,
# 1 otherwise, 77 when the root cannot be made or booted.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
# shellcheck source=../../tests/packaging/booted_lib.sh
source "$source_dir/tests/packaging/booted_lib.sh"
build=$(cd "$1" && pwd)
seconds=${SOAK_SECONDS:-180}
clients=${SOAK_CLIENTS:-5000}
shares=${SOAK_SHARES:-17435}
out=${SOAK_OUT:-$build/soak}
[[ $(id -u) == 0 ]] || { echo "soak: needs root (systemd-nspawn)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "soak: needs python3" >&2; exit 1; }

# The package of this source (or SOAK_PACKAGE_DIR's), in the root.
booted_with_package soak "$source_dir" "$build" "${SOAK_PACKAGE_DIR:-}"
booted_start
ct dpkg -i /root/package.deb >/dev/null 2>&1 || { echo "soak: dpkg -i failed" >&2; exit 1; }
# The log directory on a small disk of its own, which the soak fills once.
# (A package without the socket unit, for a comparison, has the service only.)
units=vorn-webapi.service
ct test -f /lib/systemd/system/vorn-webapi.socket && units="vorn-webapi.socket $units"
ct systemctl stop $units
ct mkdir -p /var/log/vorn-webapi
ct mount -t tmpfs -o size=64m,mode=0755 soaklog /var/log/vorn-webapi
booted_registry "$shares" "$clients" >"$root/usr/vorn/etc/vornQEL.info"
ct systemctl start $units
for _ in $(seq 1 100); do
  ct test -s /usr/vorn/etc/vorn-webapi.token && break
  sleep 0.1
done
rm -rf "$out"
mkdir -p "$out"
echo "soak: $clients clients, $shares shares, ${seconds}s, package $(dpkg-deb -f "$root/root/package.deb" Package Version | tr '\n' ' ')"
# The clients run in the root's network namespace: loopback only.
nsenter -t "$leader" -n -- python3 "$here/soak_driver.py" --leader "$leader" --root "$root" --out "$out" \
  --seconds "$seconds" --clients "$clients" --shares "$shares" --readers "${SOAK_READERS:-4}" \
  --deleters "${SOAK_DELETERS:-1}"
status=$?
# The log disk is the root's own tmpfs: its files are copied out through it.
for f in $(ct sh -c 'ls /var/log/vorn-webapi'); do
  ct cat "/var/log/vorn-webapi/$f" >"$out/$f" 2>/dev/null
done
ct journalctl -u vorn-webapi.service -p warning -o short-monotonic --no-pager >"$out/journal-warnings.txt" 2>/dev/null
echo "soak: report in $out/report.txt"
exit "$status"
