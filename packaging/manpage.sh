#!/usr/bin/env bash
# Writes the manual page of a program from its --help (and the --help of each
# of its subcommands), gzipped.
#   packaging/manpage.sh PROGRAM OUTPUT.1.gz VERSION "SHORT DESCRIPTION" INCLUDE [SUBCOMMAND...]
# INCLUDE is a help2man include file with the sections that no --help
# carries (FILES, SEE ALSO, ...).
set -euo pipefail
program=$1
out=$2
version=$3
name=$4
include=$5
shift 5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cp "$include" "$work/include"
if [[ $# -gt 0 ]]; then
  {
    echo "[SUBCOMMANDS]"
    for sub in "$@"; do
      echo ".SS \"$(basename "$program") $sub\""
      echo ".nf"
      # Shown as written: backslashes escaped, no line read as a request.
      "$program" "$sub" --help | sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"
      echo ".fi"
    done
  } >>"$work/include"
fi
# help2man runs the program through the shell: from its own directory, so
# that a path with a space in it cannot split.
(cd "$(dirname "$program")" &&
  help2man --no-info --no-discard-stderr --version-string="$version" --name="$name" \
    --include="$work/include" --output="$work/page.1" "./$(basename "$program")")
gzip -9n <"$work/page.1" >"$out"
