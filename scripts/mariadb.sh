#!/usr/bin/env bash
# A private MariaDB server for tests and development, kept entirely inside one directory.
#
#   scripts/mariadb.sh start DIR strict|lax [nolog]   prints the server's port on standard output
#   scripts/mariadb.sh stop DIR
#
# start initialises DIR on first use (data, option file, a random password for the user
# `kvstore` in DIR/password, kept across restarts; servers side by side under one parent directory
# share it, so a test run's strict and lax servers take the same login), starts mariadbd on
# 127.0.0.1 and waits until it answers. The first start picks a free port; later starts of the
# same directory take that port again while it is free, so a service left running reconnects. A
# server already running from DIR is left alone and its port printed. strict runs the MariaDB
# 10.11 default SQL mode; lax runs without strict mode, where over-long values are truncated with
# a warning instead of refused. The general query log goes to the table mysql.general_log, where
# tests read the statements the service sent; nolog turns it off (every statement of every
# request would be kept there, users' ids and keys in the clear). Server and script logs are
# DIR/*.log.
set -euo pipefail
. "$(dirname "$0")/mariadb-lib.sh"

usage() {
  echo "usage: $0 start DIR strict|lax [nolog] | stop DIR" >&2
  exit 2
}

[ $# -ge 2 ] || usage
cmd=$1
dir=$2
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
portfile=$dir/port
log=$dir/script.log

start_server() {
  local mode=$1 general_log=$2 sql_mode
  case $mode in
    strict) sql_mode="STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_AUTO_CREATE_USER,NO_ENGINE_SUBSTITUTION" ;;
    lax) sql_mode="NO_ENGINE_SUBSTITUTION" ;;
    *) usage ;;
  esac
  local attempt port pid
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    port=""
    # The port of the last start first, while nobody else holds it.
    if [ "$attempt" = 1 ] && [ -s "$portfile" ]; then
      port=$(cat "$portfile")
      if ss -Htln "sport = :$port" | grep -q .; then
        port=""
      fi
    fi
    [ -n "$port" ] || port=$(mdb_free_port)
    rm -f "$dir/mysqld.sock" "$dir/mysqld.pid"
    mariadbd --defaults-file="$dir/my.cnf" "${mdb_run_as[@]}" --port="$port" \
      --sql-mode="$sql_mode" --log-output=TABLE --general-log="$general_log" \
      >>"$log" 2>&1 </dev/null &
    pid=$!
    if mdb_wait_answer "$dir" "$pid"; then
      echo "$port" >"$portfile"
      return 0
    fi
    # The server ended before answering; most likely the port was taken meanwhile.
    echo "mariadbd exited on port $port (attempt $attempt), see $dir/mysqld.log" >>"$log"
  done
  echo "$0: could not start mariadbd in $dir, see $dir/mysqld.log" >&2
  exit 1
}

case $cmd in
  start)
    [ $# -eq 3 ] || { [ $# -eq 4 ] && [ "$4" = nolog ]; } || usage
    general_log=1
    [ "${4:-}" = nolog ] && general_log=0
    if mdb_running "$dir"; then
      if [ "$(cat "$dir/mode" 2>/dev/null)" != "$3" ]; then
        echo "$0: the server in $dir runs in $(cat "$dir/mode" 2>/dev/null || echo another) mode, not $3; stop it first" >&2
        exit 1
      fi
      cat "$portfile"
      exit 0
    fi
    mdb_write_cnf "$dir" </dev/null
    mdb_install "$dir"
    start_server "$3" "$general_log"
    echo "$3" >"$dir/mode"
    mdb_create_user "$dir"
    cat "$portfile"
    ;;
  stop)
    [ $# -eq 2 ] || usage
    mdb_stop "$dir"
    ;;
  *)
    usage
    ;;
esac
