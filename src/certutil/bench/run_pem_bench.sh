#!/bin/sh
# Times certificate-bundle parsing on hostile bundles (certutil_pem_bench),
# and, given another source tree, the same benchmark built from that tree's
# certutil.cpp beside it, in one run.
#
#   src/certutil/bench/run_pem_bench.sh <build dir> [<other source tree> [<benchmark filter>]]
set -eu
build=$(cd "$1" && pwd)
other=${2:-}
filter=${3:-.}
root=$(cd "$(dirname "$0")/../../.." && pwd)
cmake --build "$build" --target certutil_pem_bench >/dev/null
if [ -n "$other" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # The other tree's parser with this tree's headers and libraries.
  libs=""
  for l in certutil/libcertutil.a tlsconfig/libtlsconfig.a net/libnet.a errchain/liberrchain.a base/libbase.a; do
    [ -f "$build/src/$l" ] && libs="$libs $build/src/$l"
  done
  g++ -std=c++20 -O2 -I"$root/src" -o "$work/other_pem_bench" "$root/src/certutil/bench/pem_bench.cpp" \
    "$other/src/certutil/certutil.cpp" $(echo "$libs" | sed 's#[^ ]*/libcertutil.a##') \
    -lbenchmark -lbenchmark_main -lssl -lcrypto -lutf8proc -lpthread
  echo "== $other"
  "$work/other_pem_bench" --benchmark_filter="$filter"
fi
echo "== $root"
"$build/src/certutil/certutil_pem_bench" --benchmark_filter="$filter"
