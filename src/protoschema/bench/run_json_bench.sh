#!/bin/sh
# Read and write throughput of our JSON forms and of python3 json_format on
# one large message, in one run:
#   run_json_bench.sh <build dir> [<build dir of another tree to compare>]
# Each build dir must hold src/protoschema/protoschema_json_bench and the
# generated python modules (gen/).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
new=$1
old=${2:-}
json=$(mktemp)
trap 'rm -f "$json"' EXIT
run() {
  echo "== $1"
  TRESK_JSON_BENCH_OUT=$json "$2/src/protoschema/protoschema_json_bench" --benchmark_min_time=2 2>/dev/null |
    grep -E '^BM_'
}
run "this tree ($new)" "$new"
if [ -n "$old" ]; then run "compared tree ($old)" "$old"; fi
echo "== python3"
/usr/bin/python3 "$here/json_bench.py" "$new/gen" "$json"
