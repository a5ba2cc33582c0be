#!/usr/bin/env bash
# make run: write the sample registry under the development prefix unless
# one is there (or RESET=1), then serve the module of this build in the
# foreground, with an audit journal and a read-only token beside the token,
# printing the login address of each.
#   scripts/run.sh BUILD_DIR DEVROOT
# DEVROOT is the VORN_PREFIX of that build: the registry is
# DEVROOT/usr/vorn/etc/vornQEL.info.
#   LISTEN=ADDR:PORT  where to listen (default 127.0.0.1:5000); LISTEN=ADDR
#                     alone takes the port from PORT
#   PORT=N            the port on 127.0.0.1 (or on LISTEN's address)
#   WORKERS=N         the number of worker processes
#   SERVE_OPTS="..."  further options of vorn-webapi serve, split at spaces
#   RESET=1           write the sample registry and status again first
#   VERBOSE=1         the server's log (a line per request) on stderr, not
#                     in DEVROOT/usr/vorn/var/log/vorn-webapi.log
set -euo pipefail
build=$1
devroot=$2
here=$(dirname "$0")
etc=$devroot/usr/vorn/etc
registry=$etc/vornQEL.info
tool=$build/tools/qel-registry

say() { echo "make run: $*"; }
fail() { echo "make run: $*" >&2; exit 2; }

# ADDR:PORT from LISTEN and PORT. An address with a port of its own and a
# PORT that differs is refused rather than guessed.
listen_address() {
  local listen=$1 port=$2 addr given=
  [[ -z $port || $port =~ ^[0-9]+$ ]] || fail "PORT=$port is not a port number"
  if [[ -z $listen ]]; then
    addr=127.0.0.1
  elif [[ $listen =~ ^(\[.*\]):([0-9]*)$ || ($listen != *:*:* && $listen =~ ^(.*):([0-9]*)$) ]]; then
    addr=${BASH_REMATCH[1]}
    given=${BASH_REMATCH[2]}
    [[ -n $given ]] || fail "LISTEN=$listen ends in ':' without a port"
  elif [[ $listen == *:*:* && $listen != \[* ]]; then
    addr="[$listen]"  # a bare IPv6 address
  else
    addr=$listen
  fi
  if [[ -n $given && -n $port && $given != "$port" ]]; then
    fail "LISTEN=$listen names port $given but PORT=$port: give the port once"
  fi
  echo "$addr:${given:-${port:-5000}}"
}
listen=$(listen_address "${LISTEN:-}" "${PORT:-}")

if [[ ${RESET:-} == 1 || ! -e $registry ]]; then
  "$here/sample-registry.sh" "$tool" "$etc"
  say "wrote the sample registry $registry and the service status $etc/vornQEL.status"
fi

say "serving $registry on $listen (Ctrl-C stops)"
# The server's log (a copy of its system-log lines, one per request) would
# scroll the login URL away: it goes to a file unless VERBOSE=1.
log=$devroot/usr/vorn/var/log/vorn-webapi.log
if [[ ${VERBOSE:-} == 1 ]]; then
  log=/dev/stderr
else
  mkdir -p "$(dirname "$log")"
  : >"$log"
  say "the server's log goes to $log (VERBOSE=1 shows it here)"
fi
# The server prints its URL and login URL (with the port it took, also for
# port 0); follow them with a curl line for the same address, so that the
# two are the last lines on screen.
token_file=$etc/vorn-webapi.token
read_only_file=$etc/vorn-webapi.read-only-token
audit=$devroot/usr/vorn/var/log/audit.log
mkdir -p "$(dirname "$audit")"
say "the audit journal is $audit; the read-only token is in $read_only_file"
printf -v quoted_token_file '%q' "$token_file"  # as the printed shell line must spell it
set +e
# shellcheck disable=SC2086  # SERVE_OPTS is split at spaces, as the unit's VORN_WEBAPI_OPTS
"$build/host/vorn-webapi" serve --listen "$listen" --token-file "$token_file" ${WORKERS:+--workers "$WORKERS"} \
  --read-only-token-file "$read_only_file" --audit-log "$audit" ${SERVE_OPTS:-} 2>>"$log" |
  while IFS= read -r line; do
    echo "$line"
    if [[ $line =~ ^vorn-webapi:\ listening\ on\ (.*)$ ]]; then
      url=${BASH_REMATCH[1]}
    elif [[ $line == "vorn-webapi: log in at "* && -n ${url:-} ]]; then
      # The server made the read-only token before it printed its address.
      echo "vorn-webapi: log in read-only at ${url}?token=$(head -n 1 "$read_only_file" 2>/dev/null)"
      say "or call the API:"
      echo "  curl -H \"Authorization: Bearer \$(cat $quoted_token_file)\" \\"
      echo "    '${url}webapi/entry.cgi?api=VORN.QEL.Server.Pair&version=1&method=list&additional=%5B%22sync_shares%22%5D'"
    fi
  done
status=${PIPESTATUS[0]}
set -e
# A server that could not start (or died) said why in its log.
if [[ $status -ne 0 && $log != /dev/stderr ]]; then
  say "vorn-webapi serve exited with status $status; the end of its log $log:" >&2
  tail -n 20 "$log" >&2
fi
exit "$status"
