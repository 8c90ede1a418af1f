#!/usr/bin/env bash
# Installs what is missing, builds the gateway and runs it with the given
# arguments (default: "run").
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target tresk-secrets-gateway
if [ "$#" -eq 0 ]; then set -- run; fi
exec ./build/release/src/cmd/tresk-secrets-gateway/tresk-secrets-gateway "$@"
