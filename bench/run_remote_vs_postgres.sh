#!/bin/sh
# Runs bench_remote with PostgreSQL beside it: a throwaway cluster in a
# temporary folder, owned by an unprivileged user when run as root (the
# server refuses root), listening on 127.0.0.1 only, with the same table of
# 10 000 points; stopped and removed at the end.
# Usage: bench/run_remote_vs_postgres.sh BUILD_DIR [benchmark options]
set -eu
build=$1
shift
bindir=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
folder=$(mktemp -d /tmp/vorlek_pg_XXXXXX)
chmod 755 "$folder"
port=55432
as_owner() {
  if [ "$(id -u)" = 0 ]; then runuser -u nobody -- "$@"; else "$@"; fi
}
owner=$(if [ "$(id -u)" = 0 ]; then echo nobody; else id -un; fi)
if [ "$(id -u)" = 0 ]; then chown nobody "$folder"; fi
cleanup() {
  as_owner "$bindir/pg_ctl" -D "$folder/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$folder"
}
trap cleanup EXIT
as_owner "$bindir/initdb" -D "$folder/data" -A trust -U "$owner" >/dev/null
as_owner "$bindir/pg_ctl" -D "$folder/data" -l "$folder/log" -w \
  -o "-p $port -k $folder -c listen_addresses=127.0.0.1 -c max_connections=64" start >/dev/null
"$bindir/psql" -h 127.0.0.1 -p $port -U "$owner" -d postgres -q -c \
  "CREATE TABLE points (id INTEGER PRIMARY KEY, val INTEGER);
   INSERT INTO points SELECT g, g * 7 FROM generate_series(1, 10000) g; ANALYZE points;" >/dev/null
VORLEK_BENCH_PG="host=127.0.0.1 port=$port user=$owner dbname=postgres" "$build/bench/bench_remote" "$@"
