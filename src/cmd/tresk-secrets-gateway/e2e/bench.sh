#!/usr/bin/env bash
# Figures of the whole road, in one run: median and p99 latency of a "gitlab"
# Validate over a broker stream and on a direct local TLS connection (served
# by a separate process), the set-up stages (stream open and connect, first
# call on a fresh channel), calls per second with concurrent streams, and the
# gateway's threads and resident memory idle and under that load.
#
#   bench.sh <build dir> [streams] [seconds]
#
# With BENCH_SILENT_STREAMS=N in the environment it gives instead the calls
# served while the broker holds N silent streams open (callers: streams).
# With BENCH_ROUNDS=N it gives instead the gateway's resident memory at the
# peak of each of N rounds of load (streams callers for seconds each) and
# BENCH_REST_SECONDS (default 2) after it; BENCH_KEEP_CHANNELS=1 keeps the
# callers' channels open from round to round (idle between the rounds).
# BENCH_GATEWAY names another gateway program to measure (an older build,
# say) with this build's load program.
#
# The platform stand-in (platform.py) answers the token, caller-identity and
# certificate requests; the broker end, TLS included, is the C++ load program
# (tresk_secrets_gateway_e2e_load), so that the figures measure the gateway
# and not a Python broker or a relay. Calls per second come with the serving
# process's processor time per call and the load program's own processor use
# (well below its share of the machine: it is not what limits the figure),
# and the same load on gRPC's own TLS port for comparison.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:?usage: bench.sh <build dir> [streams] [seconds]}" && pwd)"
streams="${2:-32}"
seconds="${3:-5}"
gateway="${BENCH_GATEWAY:-$build/src/cmd/tresk-secrets-gateway/tresk-secrets-gateway}"
load="$build/src/cmd/tresk-secrets-gateway/e2e/tresk_secrets_gateway_e2e_load"
work="$(mktemp -d /tmp/tresk-bench.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

mkfifo "$work/platform.in"
/usr/bin/python3 "$here/platform.py" --dir "$work/pki" < "$work/platform.in" > "$work/platform.log" 2>&1 &
pids+=($!)
exec 3> "$work/platform.in"
for _ in $(seq 100); do grep -q '"event": "platform"' "$work/platform.log" 2>/dev/null && break; sleep 0.1; done
info="$(grep '"event": "platform"' "$work/platform.log")"
field() { /usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$info" "$1"; }

broker_tls="$(free_port)"
"$load" --broker-port "$broker_tls" --broker-cert "$work/pki/broker.crt" --broker-key "$work/pki/broker.key" \
  --ca "$work/pki/ca.crt" --cert-file "$work/gateway.pem" \
  --pid-file "$work/gateway.pid" --streams "$streams" --seconds "$seconds" \
  --idle-seconds "${BENCH_IDLE_SECONDS:-0.5}" ${BENCH_SILENT_STREAMS:+--silent-streams "$BENCH_SILENT_STREAMS"} \
  ${BENCH_ROUNDS:+--rounds "$BENCH_ROUNDS" --rest-seconds "${BENCH_REST_SECONDS:-2}"} \
  ${BENCH_KEEP_CHANNELS:+--keep-channels "$BENCH_KEEP_CHANNELS"} \
  > "$work/figures.json" 2> "$work/load.log" &
load_pid=$!
pids+=($load_pid)

# The program runs from a copy of its own, out of the page cache: the kernel
# maps the cached neighbours of each page of code it faults in, so another
# process running the same file (a gateway, a test, an earlier run) would
# raise the resident memory measured here by a megabyte or two.
cp "$gateway" "$work/tresk-secrets-gateway"
gateway="$work/tresk-secrets-gateway"
/usr/bin/python3 -c 'import os,sys; fd=os.open(sys.argv[1], os.O_RDONLY); os.fsync(fd); os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED); os.close(fd)' "$gateway"
mkdir -p "$work/home/.config/qorv"
echo '{"scheme": "service_principal_creds", "oauth": {"client_id": "local-gateway-client", "client_secret": "local-gateway-secret"}}' \
  > "$work/home/.config/qorv/cred_file.json"
printf 'gateway {\n  cert_path = "%s"\n}\n' "$work/gateway.pem" > "$work/gateway.zeft"
sleep 0.3
HOME="$work/home" SSL_CERT_FILE="$work/pki/ca.crt" LOG_LEVEL=error \
QORV_RESOURCE_NAME="secrets/project/$(field project)/gateway-pool/bench-pool" \
QORV_API_ADDRESS="127.0.0.1:$(field api_port)" QORV_AUTH_URL="https://127.0.0.1:$(field api_port)" \
QORV_ZARVO_ADDRESS="127.0.0.1:$broker_tls" \
  "$gateway" run --config-file "$work/gateway.zeft" > "$work/gateway.log" 2>&1 &
gw=$!
pids+=($gw)
echo "$gw" > "$work/gateway.pid"

if ! wait "$load_pid"; then
  echo "load program failed:" >&2
  cat "$work/load.log" "$work/gateway.log" >&2
  exit 1
fi
cat "$work/figures.json"
# The program file itself: its size and what it loads (a static program
# names no shared library but the C library's).
printf '{"gateway_file_bytes": %s, "gateway_shared_libraries": %s}\n' \
  "$(stat -c %s "$gateway")" "$(ldd "$gateway" 2>/dev/null | grep -c '=>' || true)"
kill -INT "$gw" 2>/dev/null || true
echo '{"cmd": "quit"}' >&3
