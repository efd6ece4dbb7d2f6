# Sourced by bench/run.sh and bench/cost.sh: what both need to bring up MariaDB and the service
# and to drive it with wrk, written once. The sourcing script sets root (the repository), run (its
# scratch directory), db_dir (the MariaDB data directory), database, kvstore (the binary) and
# bench_name (the prefix of its messages) first.
# shellcheck shell=bash disable=SC2154

# The workload of bench/workload.py, bench/wrk/*.lua and bench/db_baseline.cpp.
# shellcheck disable=SC2034  # read by the sourcing scripts
users=1000
value_a=value-a-0123456789
value_b=value-b-0123456789

say() { echo "$bench_name: $*" >&2; }
die() {
  say "$*"
  exit 1
}

need_tools() {  # tool...
  local tool
  for tool; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh)"
  done
  # wrk's CPU time is read through GNU time, not the shell's keyword.
  [ -x /usr/bin/time ] || die "/usr/bin/time is missing (scripts/install-deps.sh)"
}

# Builds the release tree unless BENCH_NO_BUILD=1, then checks that the programs given are there.
need_release_tree() {  # program...
  [ "${BENCH_NO_BUILD:-0}" = 1 ] || scripts/build.sh release >/dev/null
  local f
  for f; do
    [ -x "$f" ] || die "$f is missing; build the release tree (scripts/build.sh release)"
  done
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A field of a "name=value ..." result line.
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }

stop_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# A fresh MariaDB, so that it is started under taskset (its data directory is kept between runs),
# with an empty $database and a client options file $run/client.cnf. The server of
# scripts/mariadb.sh logs every statement to a table for the tests; that would dominate here, so
# the general log is turned off. Sets db_port.
start_mariadb() {  # cpus
  scripts/mariadb.sh stop "$db_dir"
  db_port=$(taskset -c "$1" scripts/mariadb.sh start "$db_dir" strict)
  (umask 077 && printf '[client]\nhost=127.0.0.1\nport=%s\nuser=kvstore\npassword=%s\n' \
    "$db_port" "$(cat "$db_dir/password")" >"$run/client.cnf")
  mariadb --defaults-file="$run/client.cnf" -e \
    "SET GLOBAL general_log = 0; DROP DATABASE IF EXISTS $database; CREATE DATABASE $database"
}

# The service's config, $run/config.toml (owner only): debug output off, $database on that
# MariaDB with a pool that keeps every connection it opens, fresh keys. Sets service_port and
# service_url.
write_config() {  # pool-size
  service_port=$(free_port)
  service_url=http://127.0.0.1:$service_port
  (
    umask 077
    cat >"$run/config.toml" <<TOML
debug = false

[server]
listen = "127.0.0.1:$service_port"

[mysql]
host = "127.0.0.1"
port = $db_port
user = "kvstore"
password = "$(cat "$db_dir/password")"
database = "$database"
max_conn = $1
max_idle_conn = $1

[crypto]
jwt_secret = "$(openssl rand -hex 32)"
aes_key = "$(openssl rand -hex 16)"
TOML
  )
}

# Starts the service on the cpus given, with one I/O thread per cpu, and waits until it answers.
# Standard output is its access log, sent to /dev/null; its diagnostics go to $run/kvstore.log.
# Sets service_pid.
start_service() {  # cpus
  taskset -c "$1" "$kvstore" -c "$run/config.toml" >/dev/null 2>>"$run/kvstore.log" &
  service_pid=$!
  local _
  for _ in $(seq 100); do
    curl -s -o /dev/null "$service_url/" && return 0
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  tail -n 20 "$run/kvstore.log" >&2
  die "the service did not start"
}
stop_service() {
  stop_pid "$service_pid"
  service_pid=""
}

# nginx (bench/nginx/nginx.conf.in) with `workers` worker processes on `cpus`, answering what the
# service answers for preflight and refusal; sets nginx_pid (the master) and nginx_url.
start_nginx() {  # workers cpus
  local port _
  port=$(free_port)
  mkdir -p "$run/nginx"
  sed -e "s|@WORKERS@|$1|; s|@RUN_DIR@|$run/nginx|g; s|@ACCESS_LOG@|/dev/null|; s|@PORT@|$port|" \
    bench/nginx/nginx.conf.in >"$run/nginx/nginx.conf"
  taskset -c "$2" nginx -c "$run/nginx/nginx.conf" -p "$run/nginx" 2>>"$run/nginx/stderr" &
  nginx_pid=$!
  nginx_url=http://127.0.0.1:$port
  for _ in $(seq 50); do
    curl -s -o /dev/null "$nginx_url/" && return 0
    sleep 0.1
  done
  die "nginx did not start: $(tail -n 5 "$run/nginx/stderr")"
}

# One wrk run of a script of bench/wrk with the tokens of $run/tokens; prints its result line,
# with wrk's own CPU time per request (wrk_cpu_us) added.
wrk_case() {  # script connections threads seconds cpus url
  local out line
  out=$(BENCH_WRK_DIR=$root/bench/wrk BENCH_WRK_THREADS=$3 BENCH_TOKENS=$run/tokens \
    BENCH_VALUE_A=$value_a BENCH_VALUE_B=$value_b \
    /usr/bin/time -f '%U %S' -o "$run/wrk.time" \
    taskset -c "$5" wrk -t"$3" -c"$2" -d"$4s" --timeout 10s -s "$root/bench/wrk/$1.lua" "$6")
  line=$(grep '^requests=' <<<"$out") || die "wrk $1 printed no result: $out"
  echo "$line $(awk -v n="$(field requests "$line")" \
    '{ printf "wrk_cpu_us=%.1f", (n > 0 ? ($1 + $2) * 1e6 / n : 0) }' "$run/wrk.time")"
}
