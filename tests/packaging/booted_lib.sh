# A Debian 12 root booted with systemd-nspawn, for the installed package
# under a real systemd (booted.sh) and the served path's benchmark
# (bench/served). Sourced by bash scripts that run as root.
#
#   booted_root CACHE_DIR      makes (once) and copies the root; sets $root
#   booted_start               boots it (private network); sets $leader
#   ct COMMAND...              runs COMMAND inside the booted root
#   booted_stop                powers it off and removes the copy
#
# booted_root and booted_start exit 77 (the test's skip) with the reason
# when the machine cannot make or boot the root.

# The packages of the root beyond the minimal base: the init system, what
# the package depends on, and the tools the checks use inside.
booted_packages=systemd,systemd-sysv,adduser,logrotate,procps,curl,openssl,libjsoncpp25,libmicrohttpd12,libgnutls30
booted_suite=bookworm
booted_mirror=${BOOTED_MIRROR:-http://deb.debian.org/debian}

booted_skip() {
  echo "SKIP: $*"
  exit 77
}

booted_need_tools() {
  local missing=()
  command -v mmdebstrap >/dev/null || missing+=(mmdebstrap)
  command -v systemd-nspawn >/dev/null || missing+=(systemd-container)
  if ((${#missing[@]})); then
    echo "installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
      { echo "FAIL: cannot install ${missing[*]}"; exit 1; }
  fi
}

# The cached root (made by mmdebstrap when missing or made with another
# package list), copied to a scratch directory beside it.
booted_root() {
  local cache=$1
  booted_need_tools
  mkdir -p "$cache"
  exec {booted_lock}>"$cache/lock"
  flock "$booted_lock"
  local stamp="$booted_suite $booted_packages"
  if [[ ! -d $cache/rootfs || $(cat "$cache/rootfs.stamp" 2>/dev/null) != "$stamp" ]]; then
    echo "making the Debian $booted_suite root in $cache/rootfs (mmdebstrap, once)"
    rm -rf "$cache/rootfs" "$cache/rootfs.new"
    if ! mmdebstrap --quiet --variant=minbase --include="$booted_packages" "$booted_suite" "$cache/rootfs.new" \
         "$booted_mirror" >"$cache/mmdebstrap.log" 2>&1; then
      tail -5 "$cache/mmdebstrap.log"
      rm -rf "$cache/rootfs.new"
      booted_skip "mmdebstrap cannot make a Debian $booted_suite root here (log: $cache/mmdebstrap.log)"
    fi
    mv "$cache/rootfs.new" "$cache/rootfs"
    echo "$stamp" >"$cache/rootfs.stamp"
  fi
  root=$(mktemp -d "$cache/run.XXXXXX")
  cp -a "$cache/rootfs/." "$root/"
  flock -u "$booted_lock"
  # A machine id of its own, and a journal on disk (the minimal base keeps
  # it in /run, where its size limit would drop old lines while we count).
  systemd-id128 new >"$root/etc/machine-id"
  mkdir -p "$root/var/log/journal"
}

booted_start() {
  booted_log=$root.console
  systemd-nspawn --quiet --boot --register=no --keep-unit --private-network -D "$root" --console=pipe \
    </dev/null >"$booted_log" 2>&1 &
  booted_nspawn=$!
  leader=
  local state=
  for _ in $(seq 1 300); do
    if ! kill -0 "$booted_nspawn" 2>/dev/null; then
      tail -5 "$booted_log"
      booted_cleanup
      booted_skip "systemd-nspawn cannot boot a container on this machine (see the lines above)"
    fi
    # The container's init: the child of systemd-nspawn that runs systemd
    # (before it, an intermediate child may show).
    leader=$(ps -o pid=,comm= --ppid "$booted_nspawn" | awk '$2 == "systemd" {print $1; exit}')
    if [[ -n $leader ]]; then
      state=$(nsenter -t "$leader" -a systemctl is-system-running 2>/dev/null || true)
      [[ $state == running || $state == degraded ]] && return 0
    fi
    sleep 0.2
  done
  tail -5 "$booted_log"
  [[ -n $leader ]] && ct systemctl list-jobs --no-pager 2>&1 | tail -5
  booted_stop
  booted_skip "the container did not finish booting within 60 s (state: ${state:-none})"
}

ct() { nsenter -t "$leader" -a -- "$@"; }

booted_cleanup() {
  [[ -n ${root:-} && -d $root ]] && rm -rf "$root" "$root.console"
  root=
}

booted_stop() {
  if [[ -n ${booted_nspawn:-} ]] && kill -0 "$booted_nspawn" 2>/dev/null; then
    ct systemctl poweroff >/dev/null 2>&1 || true
    for _ in $(seq 1 100); do
      kill -0 "$booted_nspawn" 2>/dev/null || break
      sleep 0.1
    done
    kill "$booted_nspawn" 2>/dev/null || true
    wait "$booted_nspawn" 2>/dev/null || true
  fi
  booted_nspawn=
  booted_cleanup
}

# A registry of N shares in the layout of the benchmarks: C clients (N/5
# unless given) with a client section each, the shares spread over them (5
# each by default; the first ones one more where C does not divide N).
# Client i is "client<i>", named "Host-<(i * 7919) % C>", its shares
# "folder<i>_<s>". Writes it to stdout.
#   booted_registry N [C]
booted_registry() {
  awk -v n="$1" -v c="${2:-0}" 'BEGIN {
    print "[PairedClientInfo]"; print "clientID=QELMULTI-SRC-SUPPORT"; print "serverName=QELMULTI-SRC-SUPPORT"
    clients = c > 0 ? c : int(n / 5); if (clients < 1) clients = 1
    for (i = 0; i < clients; i++) {
      printf "[CLIENTID_client%d]\nServerName=Host-%d\n", i, (i * 7919) % clients
      per = int(n / clients) + (i < n % clients ? 1 : 0)
      for (s = 0; s < per; s++) {
        printf "[SHARE_folder%d_%d]\nRunningID=client%d\nCompleteID=client%d\nPath=/volume1/folder%d_%d\n", i, s, i, i, i, s
      }
    }
  }'
}

# The package of the source tree SOURCE_DIR, brought up to date first (an
# incremental build into BUILD_DIR/package-build, so that a package left
# from older sources is never the one used), or the one package in
# PACKAGE_DIR when that is given; then the root (booted_root, cached below
# BUILD_DIR/booted) with the package in it as /root/package.deb. NAME
# names the caller in its messages and its build log. Exits 1 when the
# package does not build.
#   booted_with_package NAME SOURCE_DIR BUILD_DIR [PACKAGE_DIR]
booted_with_package() {
  local name=$1 source_dir=$2 build=$3 package_dir=${4:-}
  if [[ -z $package_dir ]]; then
    package_dir=$build/package-build
    "$source_dir/scripts/package.sh" "$source_dir" "$package_dir" "${JOBS:-4}" >/dev/null 2>"$build/$name-package.log" ||
      { echo "$name: the package does not build (see $build/$name-package.log)" >&2; exit 1; }
  fi
  local debs=("$package_dir"/*.deb)
  [[ -f ${debs[0]} && ${#debs[@]} == 1 ]] || { echo "$name: not one package in $package_dir" >&2; exit 1; }
  trap booted_stop EXIT
  booted_root "$build/booted"
  cp "${debs[0]}" "$root/root/package.deb"
}
