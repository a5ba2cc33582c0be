#!/usr/bin/env bash
# Writes the sample registry and service status of make run into ETC_DIR,
# replacing what is there (each file by one rename, so a server that is
# running meanwhile sees the old file or the new one, never a part).
#   scripts/sample-registry.sh QEL_REGISTRY ETC_DIR
# QEL_REGISTRY is the qel-registry program of the build that will read it.
# Three clients: c1001 "Alice PC" (docs, photos), c1002 "Bob Workstation"
# (projects), c1003 "Carol Laptop" (music); and the share scratch of no client.
# The status names c1003.
set -euo pipefail
tool=$1
etc=$2
mkdir -p "$etc"
work=$(mktemp -d "$etc/.sample.XXXXXX")
trap 'rm -rf "$work"' EXIT

registry=$work/vornQEL.info
"$tool" add --registry "$registry" --client c1001 --name "Alice PC" --share docs --share photos >/dev/null
"$tool" add --registry "$registry" --client c1002 --name "Bob Workstation" --share projects >/dev/null
"$tool" add --registry "$registry" --client c1003 --name "Carol Laptop" --share music >/dev/null
# A share of no client: neither "get" nor "list" shows it.
printf '\n[SHARE_scratch]\nRunningID=\nCompleteID=\n' >>"$registry"
printf '[Status]\nClientID=c1003\nClientName=Carol Laptop\n' >"$work/vornQEL.status"
chmod 0644 "$registry" "$work/vornQEL.status"
mv -f "$registry" "$etc/vornQEL.info"
mv -f "$work/vornQEL.status" "$etc/vornQEL.status"
