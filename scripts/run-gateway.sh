#!/usr/bin/env bash
# Installs what is missing, builds the gateway when its sources changed and
# runs it with the given arguments (default: "run"). Only the program's own
# output reaches the terminal: the build's goes to build/release/build.log,
# and is shown when the build fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
log="$root/build/release/build.log"
mkdir -p "$root/build/release"
if ! cmake --preset release >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
program=./build/release/src/cmd/tresk-secrets-gateway/tresk-secrets-gateway
# Nothing to build takes a moment; a note says where to look when it is more.
cmake --build --preset release -j "$(nproc)" --target tresk-secrets-gateway >>"$log" 2>&1 &
build=$!
if [ ! -x "$program" ]; then
  echo "building tresk-secrets-gateway (log: $log) ..." >&2
else
  for _ in $(seq 30); do
    kill -0 "$build" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$build" 2>/dev/null; then echo "rebuilding tresk-secrets-gateway (log: $log) ..." >&2; fi
fi
if ! wait "$build"; then
  tail -n 60 "$log" >&2
  exit 1
fi
if [ "$#" -eq 0 ]; then set -- run; fi
exec "$program" "$@"
