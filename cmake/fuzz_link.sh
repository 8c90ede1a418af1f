#!/bin/sh
# Runs a fuzzer's link command with libFuzzer's runtime archives, linked
# whole, after everything else on it (see tresk_fuzzer in TreskModules.cmake).
#
#   fuzz_link.sh <runtime archive>... -- <link command>...
set -eu
archives=""
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
  archives="$archives $1"
  shift
done
[ "$#" -gt 0 ] || { echo "fuzz_link.sh: no link command after --" >&2; exit 2; }
shift
# shellcheck disable=SC2086
exec "$@" -Wl,--whole-archive $archives -Wl,--no-whole-archive
