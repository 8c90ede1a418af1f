#!/usr/bin/env bash
# Starts the local platform stand-in (token endpoint, caller identity, secrets
# API, broker and the capability bridge, all on 127.0.0.1 with a throw-away CA)
# and runs the real gateway against it, with HOME in a temporary directory that
# holds the service-principal credential file.
#
#   run-local.sh <path to tresk-secrets-gateway> [extra run flags...]
#
# The platform's events (and the bridge port, for a gRPC client) are written to
# $WORK/platform.log; WORK is printed first. Ctrl-C stops the gateway (status 1)
# and then the platform; so does a SIGINT or SIGTERM sent to this script alone,
# which passes it on to the gateway as SIGINT (the gateway's orderly stop; its
# SIGTERM would end it at once) and waits for it. However the script ends, WORK
# is removed with what it holds (the credential file, the token cache, the
# stand-in's private keys); TRESK_LOCAL_KEEP=1 keeps it for a look afterwards.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
gateway="${1:?usage: run-local.sh <tresk-secrets-gateway> [flags...]}"
shift
WORK="$(mktemp -d /tmp/tresk-local.XXXXXX)"
platform_pid=""
gateway_pid=""
cleanup() {
  if [ -n "$platform_pid" ]; then
    echo '{"cmd": "quit"}' >&3 2>/dev/null || true
    exec 3>&- 2>/dev/null || true
    wait "$platform_pid" 2>/dev/null || true
  fi
  if [ "${TRESK_LOCAL_KEEP:-}" = 1 ]; then
    echo "work directory kept: $WORK"
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT
# A signal ends the script through its exit trap (after the gateway, which
# gets the same Ctrl-C, has stopped).
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
echo "work directory: $WORK"
mkdir -p "$WORK/home/.config/qorv" "$WORK/pki"
client_id="local-gateway-client"
client_secret="$(/usr/bin/python3 -c 'import secrets; print(secrets.token_hex(16))')"
umask 077
cat > "$WORK/home/.config/qorv/cred_file.json" <<JSON
{"scheme": "service_principal_creds", "oauth": {"client_id": "$client_id", "client_secret": "$client_secret"}}
JSON

mkfifo "$WORK/platform.in"
/usr/bin/python3 "$here/platform.py" --dir "$WORK/pki" --client-id "$client_id" --client-secret "$client_secret" \
  < "$WORK/platform.in" > "$WORK/platform.log" 2>&1 &
platform_pid=$!
exec 3> "$WORK/platform.in"
for _ in $(seq 100); do
  grep -q '"event": "platform"' "$WORK/platform.log" 2>/dev/null && break
  sleep 0.1
done
info="$(grep '"event": "platform"' "$WORK/platform.log")"
field() { /usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$info" "$1"; }
project="$(field project)"
echo "api 127.0.0.1:$(field api_port)  broker 127.0.0.1:$(field broker_port)  capability bridge 127.0.0.1:$(field bridge_port)"

cat > "$WORK/gateway.zeft" <<CFG
gateway {
  cert_path = "$WORK/gateway.pem"
  http_port = ${TRESK_LOCAL_HTTP_PORT:-8080}
  meta_config {
    use_hostname = true
  }
}
CFG

# The gateway runs in the background so that a signal to this script is
# handled at once (bash runs a trap only once its foreground child has ended);
# the script passes it on and waits. A background child of a script starts
# with SIGINT ignored: env gives it the default back.
set +e
HOME="$WORK/home" SSL_CERT_FILE="$WORK/pki/ca.crt" \
QORV_RESOURCE_NAME="secrets/project/$project/gateway-pool/local-pool" \
QORV_API_ADDRESS="127.0.0.1:$(field api_port)" \
QORV_AUTH_URL="https://127.0.0.1:$(field api_port)" \
QORV_ZARVO_ADDRESS="127.0.0.1:$(field broker_port)" \
  env --default-signal=INT "$gateway" run --config-file "$WORK/gateway.zeft" "$@" <&0 &
gateway_pid=$!
stop_gateway() { kill -INT "$gateway_pid" 2>/dev/null; }
trap stop_gateway INT TERM HUP
while :; do
  wait "$gateway_pid"
  status=$?
  # A trapped signal ends the wait early; the gateway is then still there.
  kill -0 "$gateway_pid" 2>/dev/null || break
done
# A wait cut short just as the gateway ended leaves its own status to fetch.
wait "$gateway_pid" 2>/dev/null
again=$?
[ "$again" -ne 127 ] && status=$again
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
set -e
echo "gateway exited with status $status"
exit $status
