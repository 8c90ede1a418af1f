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
if ! cmake --build --preset release --target tresk-secrets-gateway -- -n 2>/dev/null | grep -q "^ninja: no work to do"; then
  echo "building tresk-secrets-gateway (log: $log) ..." >&2
  if ! cmake --build --preset release -j "$(nproc)" --target tresk-secrets-gateway >>"$log" 2>&1; then
    tail -n 60 "$log" >&2
    exit 1
  fi
fi
if [ "$#" -eq 0 ]; then set -- run; fi
exec ./build/release/src/cmd/tresk-secrets-gateway/tresk-secrets-gateway "$@"
