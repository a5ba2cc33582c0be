#!/usr/bin/env bash
# make run: write a sample registry under the development prefix unless one
# is there, then serve the module of this build in the foreground.
#   scripts/run.sh BUILD_DIR DEVROOT
# DEVROOT is the VORN_PREFIX of that build: the registry is
# DEVROOT/usr/vorn/etc/vornQEL.info. LISTEN=ADDR:PORT overrides 127.0.0.1:5000,
# WORKERS=N the number of worker processes.
set -euo pipefail
build=$1
devroot=$2
etc=$devroot/usr/vorn/etc
registry=$etc/vornQEL.info
status=$etc/vornQEL.status
tool=$build/tools/qel-registry
mkdir -p "$etc"

if [ ! -e "$registry" ]; then
  if [ -x "$tool" ]; then
    "$tool" add --registry "$registry" --client c1001 --name "Alice PC" --share docs --share photos >/dev/null
    "$tool" add --registry "$registry" --client c1002 --name "Bob Workstation" --share projects >/dev/null
    "$tool" add --registry "$registry" --client c1003 --name "Carol Laptop" --share music >/dev/null
  else
    cat >"$registry" <<'REG'
[PairedClientInfo]
clientID=QELMULTI-SRC-SUPPORT
serverName=QELMULTI-SRC-SUPPORT

[CLIENTID_c1001]
ServerName=Alice PC

[CLIENTID_c1002]
ServerName=Bob Workstation

[CLIENTID_c1003]
ServerName=Carol Laptop

[SHARE_docs]
RunningID=c1001
CompleteID=c1001

[SHARE_photos]
RunningID=c1001
CompleteID=c1001

[SHARE_projects]
RunningID=c1002
CompleteID=c1002

[SHARE_music]
RunningID=c1003
CompleteID=c1003
REG
  fi
  # A share of no client: neither "get" nor "list" shows it.
  printf '[SHARE_scratch]\nRunningID=\nCompleteID=\n' >>"$registry"
  echo "make run: wrote the sample registry $registry"
fi
if [ ! -e "$status" ]; then
  printf '[Status]\nClientID=c1003\nClientName=Carol Laptop\n' >"$status"
  echo "make run: wrote the sample service status $status"
fi

echo "make run: serving $registry (Ctrl-C stops)"
exec "$build/host/vorn-webapi" serve --listen "${LISTEN:-127.0.0.1:5000}" ${WORKERS:+--workers "$WORKERS"}
