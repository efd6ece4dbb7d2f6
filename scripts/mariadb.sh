#!/usr/bin/env bash
# A private MariaDB server for tests and development, kept entirely inside one directory.
#
#   scripts/mariadb.sh start DIR strict|lax   prints the server's port on standard output
#   scripts/mariadb.sh stop DIR
#
# start initialises DIR on first use (data, option file, a random password for the user
# `kvstore` in DIR/password, kept across restarts; servers side by side under one parent directory
# share it, so a test run's strict and lax servers take the same login), starts mariadbd on 127.0.0.1 at a free port
# and waits until it answers. A server already running from DIR is left alone and its port
# printed. strict runs the MariaDB 10.11 default SQL mode; lax runs without strict mode, where
# over-long values are truncated with a warning instead of refused. The general query log goes
# to the table mysql.general_log, where tests read the statements the service sent. Server and
# script logs are DIR/*.log.
set -euo pipefail

usage() {
  echo "usage: $0 start DIR strict|lax | stop DIR" >&2
  exit 2
}

[ $# -ge 2 ] || usage
cmd=$1
dir=$2
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
data=$dir/data
cnf=$dir/my.cnf
sock=$dir/mysqld.sock
pidfile=$dir/mysqld.pid
portfile=$dir/port
log=$dir/script.log

running() {
  [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null
}

as_root() {
  mariadb --no-defaults --protocol=socket --socket="$sock" -uroot "$@"
}

run_as=()
if [ "$(id -u)" = 0 ]; then
  run_as=(--user=root)
fi

initialise() {
  # The server defaults of a packaged Debian install; with --no-defaults alone the server would
  # fall back to latin1.
  cat >"$cnf" <<CNF
[mysqld]
datadir=$data
socket=$sock
pid-file=$pidfile
bind-address=127.0.0.1
character-set-server=utf8mb4
collation-server=utf8mb4_general_ci
log-error=$dir/mysqld.log
log-output=TABLE
general-log=1
skip-name-resolve
CNF
  mariadb-install-db --defaults-file="$cnf" "${run_as[@]}" --auth-root-authentication-method=normal \
    --skip-test-db >>"$log" 2>&1
}

start_server() {
  local mode=$1 sql_mode
  case $mode in
    strict) sql_mode="STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_AUTO_CREATE_USER,NO_ENGINE_SUBSTITUTION" ;;
    lax) sql_mode="NO_ENGINE_SUBSTITUTION" ;;
    *) usage ;;
  esac
  local attempt port pid
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    port=$((20000 + RANDOM % 40000))
    if ss -Htln "sport = :$port" | grep -q .; then
      continue
    fi
    rm -f "$sock" "$pidfile"
    mariadbd --defaults-file="$cnf" "${run_as[@]}" --port="$port" --sql-mode="$sql_mode" \
      >>"$log" 2>&1 </dev/null &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
      if as_root -e 'SELECT 1' >/dev/null 2>&1; then
        echo "$port" >"$portfile"
        return 0
      fi
      sleep 0.2
    done
    # The server ended before answering; most likely the port was taken meanwhile.
    echo "mariadbd exited on port $port (attempt $attempt), see $dir/mysqld.log" >>"$log"
  done
  echo "$0: could not start mariadbd in $dir, see $dir/mysqld.log" >&2
  exit 1
}

create_user() {
  if [ ! -s "$dir/password" ]; then
    local sibling
    for sibling in "$(dirname "$dir")"/*/password; do
      if [ -s "$sibling" ]; then
        (umask 077 && cp "$sibling" "$dir/password")
        break
      fi
    done
  fi
  if [ ! -s "$dir/password" ]; then
    (umask 077 && openssl rand -hex 16 >"$dir/password")
  fi
  local password
  password=$(cat "$dir/password")
  as_root <<SQL
CREATE USER IF NOT EXISTS 'kvstore'@'127.0.0.1' IDENTIFIED BY '$password';
CREATE USER IF NOT EXISTS 'kvstore'@'localhost' IDENTIFIED BY '$password';
GRANT ALL ON *.* TO 'kvstore'@'127.0.0.1';
GRANT ALL ON *.* TO 'kvstore'@'localhost';
CREATE DATABASE IF NOT EXISTS kvstore;
SQL
}

case $cmd in
  start)
    [ $# -eq 3 ] || usage
    if running; then
      if [ "$(cat "$dir/mode" 2>/dev/null)" != "$3" ]; then
        echo "$0: the server in $dir runs in $(cat "$dir/mode" 2>/dev/null || echo another) mode, not $3; stop it first" >&2
        exit 1
      fi
      cat "$portfile"
      exit 0
    fi
    [ -d "$data/mysql" ] || initialise
    start_server "$3"
    echo "$3" >"$dir/mode"
    create_user
    cat "$portfile"
    ;;
  stop)
    [ $# -eq 2 ] || usage
    if running; then
      pid=$(cat "$pidfile")
      kill "$pid"
      while kill -0 "$pid" 2>/dev/null; do
        sleep 0.2
      done
    fi
    ;;
  *)
    usage
    ;;
esac
