#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the tests and benchmarks: initdb into a temporary
# folder, the server on a Unix socket there (no TCP port), run as the postgres user when
# started as root. A watcher stops and removes the cluster when the process it watches
# ends, however it ends.
#
#   cluster.sh start WATCH_PID [-c name=value ...]   prints the cluster's folder (the socket's)
#   cluster.sh stop DIR                              stops the server and removes DIR
#   cluster.sh standby WATCH_PID PRIMARY_DIR         a streaming standby of that primary
#                                                    (pg_basebackup -R); prints its folder
#   cluster.sh promote DIR                           makes a standby the primary
#   cluster.sh pause DIR / resume DIR                stops the server at once / starts it again
#   cluster.sh suite-start STATE / suite-stop STATE  the test suite's shared cluster: STATE
#                                                    holds its folder, or why there is none
set -euo pipefail
self=$(readlink -f "$0")
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

start() {
  local watch=$1
  shift
  [ -n "$bin" ] && [ -x "$bin/initdb" ] || { echo "no PostgreSQL server (apt-get install postgresql)" >&2; return 1; }
  if [ "$(id -u)" -eq 0 ] && ! id postgres >/dev/null 2>&1; then
    echo "no postgres user to run the server as" >&2
    return 1
  fi
  local dir
  dir=$(new_folder)
  echo "-k $dir -c listen_addresses= -c max_connections=300 $*" >"$dir/options"
  if ! as_owner "$bin/initdb" -D "$dir/data" -A trust -U postgres --locale=C.UTF-8 --no-sync >"$dir/initdb.log" 2>&1 ||
     ! resume "$dir"; then
    echo "the PostgreSQL server did not start: $(tail -n 3 "$dir/initdb.log" "$dir/log" 2>/dev/null | tr '\n' ' ')" >&2
    rm -rf "$dir"
    return 1
  fi
  watch_over "$watch" "$dir"
  echo "$dir"
}

# A new folder owned by the server's user, with the server options for its socket.
new_folder() {
  local dir
  dir=$(mktemp -d "${TMPDIR:-/tmp}/adr-pg-XXXXXX")
  chmod 755 "$dir"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
  echo "$dir"
}

watch_over() {
  setsid bash -c 'while kill -0 "$0" 2>/dev/null; do sleep 0.5; done; "$1" stop "$2"' \
    "$1" "$self" "$2" </dev/null >/dev/null 2>&1 &
}

standby() {
  local watch=$1 primary=$2 dir
  dir=$(new_folder)
  echo "-k $dir -c listen_addresses= -c max_connections=300" >"$dir/options"
  if ! as_owner "$bin/pg_basebackup" -h "$primary" -U postgres -D "$dir/data" -R -X stream -c fast >"$dir/basebackup.log" 2>&1 ||
     ! resume "$dir"; then
    echo "the standby did not start: $(tail -n 3 "$dir/basebackup.log" "$dir/log" 2>/dev/null | tr '\n' ' ')" >&2
    rm -rf "$dir"
    return 1
  fi
  watch_over "$watch" "$dir"
  echo "$dir"
}

promote() { as_owner "$bin/pg_ctl" -D "$1/data" -w promote >/dev/null 2>&1; }

pause() { as_owner "$bin/pg_ctl" -D "$1/data" -m immediate -w stop >/dev/null 2>&1; }
resume() { as_owner "$bin/pg_ctl" -D "$1/data" -l "$1/log" -w -o "$(cat "$1/options")" start >/dev/null 2>&1; }

stop() {
  [ -d "$1/data" ] && pause "$1" || true
  rm -rf "$1"
}

case "${1:-}" in
  start) shift; start "$@" ;;
  standby) standby "$2" "$3" ;;
  stop | pause | resume | promote) "$1" "$2" ;;
  suite-start)
    # Never fails the suite: without a server the tests that need one are skipped.
    if dir=$(start "$PPID" -c fsync=off 2>"$2.why"); then echo "$dir" >"$2"; else cat "$2.why" >"$2"; fi
    rm -f "$2.why"
    cat "$2" ;;
  suite-stop)
    dir=$(cat "$2" 2>/dev/null || true)
    case "$dir" in /*) stop "$dir" ;; esac
    rm -f "$2" ;;
  *) echo "usage: $0 start WATCH_PID [options] | standby WATCH_PID PRIMARY_DIR | promote DIR | stop DIR | pause DIR | resume DIR | suite-start STATE | suite-stop STATE" >&2; exit 2 ;;
esac
