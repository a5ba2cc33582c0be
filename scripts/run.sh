#!/usr/bin/env bash
# make run: until the web host lands, show what the one-shot host answers.
set -euo pipefail
build=$1
devroot=$2
echo "The HTTP server is not built yet. The one-shot host works:"
echo "  $build/host/vorn-webapi call --module $build/libQELServerPair.so VORN.QEL.Server.Pair 1 list"
