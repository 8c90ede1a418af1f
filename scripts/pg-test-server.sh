# Sourced by scripts/test.sh: starts a throw-away PostgreSQL cluster owned by
# the postgres user on a free loopback port, with scram-sha-256 for TCP, and
# exports TRESK_PG_PORT / TRESK_PG_ADMIN_DSN for the tests that need it.
pg_test_server_start() {
  local bindir
  bindir="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
  if [ -z "$bindir" ] || [ ! -x "$bindir/initdb" ]; then
    echo "postgresql server binaries not found; tests labelled pg will skip" >&2
    return 0
  fi
  PG_TEST_DIR="$(mktemp -d /tmp/tresk-pg.XXXXXX)"
  chown postgres:postgres "$PG_TEST_DIR" 2>/dev/null || true
  chmod 700 "$PG_TEST_DIR"
  local port
  port="$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  local pwfile="$PG_TEST_DIR/pw"
  local admin_pw
  admin_pw="$(/usr/bin/python3 -c 'import secrets; print(secrets.token_hex(16))')"
  echo "$admin_pw" > "$pwfile"
  chown postgres:postgres "$pwfile" 2>/dev/null || true
  local as_pg=()
  if [ "$(id -u)" -eq 0 ]; then as_pg=(runuser -u postgres --); fi
  "${as_pg[@]}" "$bindir/initdb" -D "$PG_TEST_DIR/data" -U postgres --auth-local=peer \
      --auth-host=scram-sha-256 --pwfile="$pwfile" >/dev/null
  "${as_pg[@]}" "$bindir/pg_ctl" -D "$PG_TEST_DIR/data" -l "$PG_TEST_DIR/log" -w \
      -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$PG_TEST_DIR -c password_encryption=scram-sha-256" \
      start >/dev/null
  export TRESK_PG_PORT="$port"
  export TRESK_PG_ADMIN_DSN="host=127.0.0.1 port=$port user=postgres password=$admin_pw dbname=postgres sslmode=disable"
  PG_TEST_BINDIR="$bindir"
}

pg_test_server_stop() {
  if [ -n "${PG_TEST_DIR:-}" ] && [ -d "$PG_TEST_DIR/data" ]; then
    local as_pg=()
    if [ "$(id -u)" -eq 0 ]; then as_pg=(runuser -u postgres --); fi
    "${as_pg[@]}" "$PG_TEST_BINDIR/pg_ctl" -D "$PG_TEST_DIR/data" -m immediate stop >/dev/null 2>&1 || true
    rm -rf "$PG_TEST_DIR"
  fi
}
