#!/bin/sh
# Runs this tree's answer bench against the answer readers of another tree
# too (an older checkout with its build), side by side in one run: the bench
# source of this tree is compiled against the other tree's headers and linked
# with its libraries, so both runs read the same answers.
#
#   answer_bench_compare.sh <build dir> <other source dir> <other build dir> [benchmark filter]
set -eu
build=$1
other_src=$2
other_build=$3
filter=${4:-.}
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

libs=""
for lib in qorv-sdk/clients/cloud-tresk-secrets/libqorvsdk_cloudtresksecrets_secretservice.a \
           qorv-sdk/clients/cloud-identity/client/iam_service/libqorvsdk_cloudidentity_iam_service.a \
           qorv-sdk/clients/cloud-tresk-secrets/libqorvsdk_cloudtresksecrets_models.a \
           qorv-sdk/clients/cloud-identity/models/libqorvsdk_cloudidentity_models.a \
           qorv-sdk/clients/cloud-shared/models/libqorvsdk_cloudshared_models.a \
           qorv-sdk/restruntime/libqorvsdk_restruntime.a neturl/libneturl.a \
           qorv-sdk/pooledhttp/libpooledhttp.a base/libbase.a; do
  libs="$libs $other_build/src/$lib"
done
# (This tree's sources last: only what the other tree lacks, the test
# helpers, is taken from them.)
c++ -O2 -DNDEBUG -std=c++20 -pthread -I"$other_src/src" -I"$other_build/gen" -I"$here/../../.." \
  "$here/answer_bench.cpp" -o "$scratch/answer_bench" $libs \
  -lbenchmark_main -lbenchmark -lutf8proc -lcurl -lre2

bench="$build/src/qorv-sdk/clients/cloud-tresk-secrets/qorvsdk_cloudtresksecrets_answer_bench"
for run in "other:$scratch/answer_bench" "this:$bench"; do
  echo "== ${run%%:*} tree"
  "${run#*:}" --benchmark_counters_tabular=true --benchmark_filter="$filter" 2>/dev/null
done
