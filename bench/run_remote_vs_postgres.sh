#!/bin/sh
# Runs bench_remote with PostgreSQL beside it: a throwaway cluster in a
# temporary folder, owned by an unprivileged user when run as root (the
# server refuses root), listening on 127.0.0.1 only, with the same table of
# 10 000 points and an empty table for inserts; stopped and removed at the
# end. Without options it runs the side-by-side finds and inserts at 1, 4,
# 16 and 64 clients and closes with a table of both rates and their ratio.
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
  -o "-p $port -k $folder -c listen_addresses=127.0.0.1 -c max_connections=100" start >/dev/null
"$bindir/psql" -h 127.0.0.1 -p $port -U "$owner" -d postgres -q -c \
  "CREATE TABLE points (id INTEGER PRIMARY KEY, val INTEGER);
   INSERT INTO points SELECT g, g * 7 FROM generate_series(1, 10000) g; ANALYZE points;
   CREATE TABLE inserts (id INTEGER PRIMARY KEY, val INTEGER);" >/dev/null
export VORLEK_BENCH_PG="host=127.0.0.1 port=$port user=$owner dbname=postgres"
if [ $# -gt 0 ]; then
  "$build/bench/bench_remote" "$@"
  exit
fi
uptime
"$build/bench/bench_remote" --benchmark_filter=SideBySide | tee "$folder/out"
# Rows like "SideBySide/Insert/vorlek/real_time/threads:16 ... items_per_second=15.6k/s".
awk '
  function rate(text) {
    sub(/.*items_per_second=/, "", text); sub(/\/s.*/, "", text)
    scale = 1
    if (text ~ /k$/) scale = 1e3; else if (text ~ /M$/) scale = 1e6
    sub(/[kM]$/, "", text)
    return text * scale
  }
  /^SideBySide\// {
    split($1, part, "/"); threads = part[5]; sub(/threads:/, "", threads)
    key = part[2] " " threads
    if (!(key in seen)) { seen[key] = 1; order[++count] = key }
    value[key, part[3]] = rate($0)
  }
  END {
    printf "\n%-10s %8s %14s %14s %7s\n", "operation", "clients", "vorlek/s", "postgres/s", "ratio"
    for (i = 1; i <= count; ++i) {
      split(order[i], k, " ")
      v = value[order[i], "vorlek"]; p = value[order[i], "postgres"]
      printf "%-10s %8s %14.0f %14.0f %7.2f\n", k[1], k[2], v, p, (p > 0 ? v / p : 0)
    }
  }' "$folder/out"
