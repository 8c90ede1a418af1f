#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the normal
# build, then the unit tests again under AddressSanitizer/UBSan. Tests that
# need a PostgreSQL server get a throw-away cluster on a free loopback port.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh

jobs="$(nproc)"
# Compiler cache hits across checkouts in different directories. Depend mode
# takes a unit's headers from the compiler's own dependency list instead of
# running the preprocessor a second time, which on an empty cache cost about
# a fifth of the build.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
export CTEST_OUTPUT_ON_FAILURE=1

cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"

# Configuring again with unchanged sources leaves the program as it is (the
# build stamps the source commit and its time), so that scripts/run-gateway.sh
# starts without a rebuild.
cmake --preset default >/dev/null
if cmake --build --preset default --target tresk-secrets-gateway | grep -E "Building|Linking"; then
  echo "FAIL: configuring again with unchanged sources rebuilt the steps above" >&2
  exit 1
fi

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"

# The tests of code that threads share without locks, of the multiplexer
# and the broker link (threads taking turns at one connection), and those of
# the configuration language with the allocator it replaces (costscope), run
# again under ThreadSanitizer; only their programs are built in that tree.
tsan_targets=(persistradix_test servicesupport_broker_test zwirlo_test zwirlo_wire_test zwirlo_stress_test
  zarvoprovider_test zarvoprovider_client_test costscope_test zeft_test zeft_token_test zeft_value_test
  zeft_json_test zeft_gozeft_test zeftsyntax_test zeftsyntax_eval_test zeft_ext_customdecode_test zeft_zeftsimple_test)
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target "${tsan_targets[@]}"

# A throw-away PostgreSQL cluster for the tests labelled "pg".
source scripts/pg-test-server.sh
pg_test_server_start
trap pg_test_server_stop EXIT

status=0
echo "== tests (release build)"
ctest --preset default -j "$jobs" || status=1
echo "== tests (address and undefined-behaviour sanitizers)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --preset asan -j "$jobs" || status=1
echo "== tests (thread sanitizer: ${tsan_targets[*]})"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions="$root/scripts/tsan-suppressions.txt" \
  ctest --preset tsan -j "$jobs" -L unit -E "_NOT_BUILT$" || status=1
exit $status
