#!/bin/sh
# Processor time per new TLS connection of the pooled transport with 150,
# 1,000 and 10,000 trusted roots (pooledhttp_roots_bench), and, given another
# source tree, the same benchmark built against that tree's transport and
# roots beside it, in one run. The other tree needs a configured build
# (cmake --preset default), in which its transport is built here.
#
#   src/qorv-sdk/pooledhttp/bench/run_roots_bench.sh <build dir> [<other source tree> [<benchmark filter>]]
set -eu
build=$(cd "$1" && pwd)
other=${2:-}
filter=${3:-.}
root=$(cd "$(dirname "$0")/../../../.." && pwd)
cmake --build "$build" --target pooledhttp_roots_bench >/dev/null
if [ -n "$other" ]; then
  other=$(cd "$other" && pwd)
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  ob="$other/build/default"
  cmake --build "$ob" --target pooledhttp >/dev/null
  # This tree's benchmark and peer, the other tree's headers and libraries.
  mkdir -p "$work/include/qorv-sdk/pooledhttp/bench"
  cp "$root/src/qorv-sdk/pooledhttp/bench/tls_roots_peer.h" "$work/include/qorv-sdk/pooledhttp/bench/"
  g++ -std=c++20 -O2 -I"$work/include" -I"$other/src" -o "$work/other_roots_bench" \
    "$root/src/qorv-sdk/pooledhttp/bench/roots_bench.cpp" \
    "$ob/src/qorv-sdk/pooledhttp/libpooledhttp.a" "$ob/src/neturl/libneturl.a" "$ob/src/tlsconfig/libtlsconfig.a" \
    "$ob/src/net/libnet.a" "$ob/src/base/libbase.a" \
    -lbenchmark -lbenchmark_main -lcurl -lssl -lcrypto -lutf8proc -lpthread
  echo "== $other"
  "$work/other_roots_bench" --benchmark_filter="$filter"
fi
echo "== $root"
"$build/src/qorv-sdk/pooledhttp/pooledhttp_roots_bench" --benchmark_filter="$filter"
