#!/bin/sh
# Runs sourcefetch_sparse_copy_bench of this tree and, given the build
# directory of another checkout, the same benchmark built against that
# checkout's fetcher, alternating, <rounds> times (3 by default).
#
#   src/sourcefetch/bench/run_sparse_copy_bench.sh <build dir> [<other build dir> [<rounds>]]
set -eu
build=$(cd "$1" && pwd)
other=${2:-}
rounds=${3:-3}
root=$(cd "$(dirname "$0")/../../.." && pwd)
cmake --build "$build" --target sourcefetch_sparse_copy_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -n "$other" ]; then
  other=$(cd "$other" && pwd)
  other_src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$other/CMakeCache.txt")
  libs=""
  for l in sourcefetch/libsourcefetch.a neturl/libneturl.a tempdirs/libtempdirs.a versionspec/libversionspec.a \
           awssdk/libawssdk.a qorv-sdk/pooledhttp/libpooledhttp.a base/libbase.a; do
    libs="$libs $other/src/$l"
  done
  g++ -std=c++20 -O2 -I"$other_src/src" -I"$other/gen" -o "$work/other_bench" \
    "$root/src/sourcefetch/bench/sparse_copy_bench.cpp" $libs \
    -lbenchmark -lbenchmark_main -lcurl -lcrypto -lexpat -larchive -lre2 -lutf8proc -lpthread
fi
i=0
while [ "$i" -lt "$rounds" ]; do
  i=$((i + 1))
  if [ -n "$other" ]; then
    echo "== round $i: $other_src"
    "$work/other_bench" --benchmark_counters_tabular=true 2>/dev/null | grep BM_
  fi
  echo "== round $i: $root"
  "$build/src/sourcefetch/sourcefetch_sparse_copy_bench" --benchmark_counters_tabular=true 2>/dev/null | grep BM_
done
