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
# the general log is turned off. With thread_pool=1 the same server runs thread_handling =
# pool-of-threads, with a thread group per core it is pinned to; scripts/mariadb.sh has no such
# option, so it is stopped and started again here with the same options and that one added.
# Sets db_port.
start_mariadb() {  # cpus [thread_pool: 0|1]
  scripts/mariadb.sh stop "$db_dir"
  db_port=$(taskset -c "$1" scripts/mariadb.sh start "$db_dir" strict)
  [ "${2:-0}" = 0 ] || restart_mariadb "$1" 1
  (umask 077 && printf '[client]\nhost=127.0.0.1\nport=%s\nuser=kvstore\npassword=%s\n' \
    "$db_port" "$(cat "$db_dir/password")" >"$run/client.cnf")
  mariadb --defaults-file="$run/client.cnf" -e \
    "SET GLOBAL general_log = 0; DROP DATABASE IF EXISTS $database; CREATE DATABASE $database"
}

# The same server started again on the same port and data, with or without the thread pool.
restart_mariadb() {  # cpus thread_pool: 0|1
  scripts/mariadb.sh stop "$db_dir"
  if [ "$2" = 0 ]; then
    taskset -c "$1" scripts/mariadb.sh start "$db_dir" strict >/dev/null
  else
    (
      # shellcheck source=scripts/mariadb-lib.sh
      . scripts/mariadb-lib.sh
      taskset -c "$1" mariadbd --defaults-file="$db_dir/my.cnf" "${mdb_run_as[@]}" \
        --port="$db_port" \
        --sql-mode=STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_AUTO_CREATE_USER,NO_ENGINE_SUBSTITUTION \
        --log-output=TABLE --general-log=0 --thread-handling=pool-of-threads \
        --thread-pool-size="$(taskset -c "$1" nproc)" >>"$db_dir/script.log" 2>&1 </dev/null &
      mdb_wait_answer "$db_dir" $! || die "mariadbd with the thread pool did not start, see $db_dir/mysqld.log"
    )
  fi
  mariadb --defaults-file="$run/client.cnf" -e "SET GLOBAL general_log = 0" 2>/dev/null || true
  say "MariaDB on cpus $1: thread_handling = $(mariadb --no-defaults --protocol=socket \
    --socket="$db_dir/mysqld.sock" -uroot -N -e 'SELECT @@thread_handling')"
}

# The cores of the database cases: MariaDB, the client side (the service, or the baseline in its
# place) and wrk get a third each, so that the database, not the client side, is what both sides
# meet; on fewer than four cores the client side gets the first, wrk the last, and MariaDB shares
# them all. Sets db_cpus, app_cpus, db_wrk_cpus and app_n (the client side's core count).
split_db_cores() {
  local cores db_n wrk_n
  cores=$(nproc)
  if [ "$cores" -ge 4 ]; then
    db_n=$((cores / 3))
    app_n=$((cores / 3))
    wrk_n=$((cores - db_n - app_n))
    db_cpus=$(cpu_range $((cores - db_n)) "$db_n")
    app_cpus=$(cpu_range 0 "$app_n")
    db_wrk_cpus=$(cpu_range "$app_n" "$wrk_n")
  else
    app_n=1
    db_cpus="0-$((cores - 1))"
    app_cpus=0
    db_wrk_cpus=$((cores - 1))
  fi
}
cpu_range() {  # first count
  if [ "$2" -le 1 ]; then echo "$1"; else echo "$1-$(($1 + $2 - 1))"; fi
}

# One run of bench/db_baseline on $app_cpus against that MariaDB, for $seconds over as many
# connections as given; prints its result line, which gives its own CPU time per request
# (cpu_us). Reads baseline (the program), stored_a and stored_b (the stored texts of the values).
run_baseline() {  # mode connections [more options]
  local mode=$1 conns=$2
  shift 2
  taskset -c "$app_cpus" "$baseline" --mode "$mode" --port "$db_port" --user kvstore \
    --password-file "$db_dir/password" --database "$database" --threads "$conns" \
    --seconds "$seconds" --users "$users" --value-a "$stored_a" --value-b "$stored_b" "$@"
}

# Failed requests of a result line: transport errors and, from wrk, answers that were not a success.
failures() {  # result-line
  local errors bad
  errors=$(field errors "$1")
  bad=$(field bad "$1")
  echo $((${errors:-0} + ${bad:-0}))
}

# The median, lowest or highest of the numbers given, printed with a printf format; "-" if none.
summary() {  # median|min|max format number...
  local what=$1 format=$2
  shift 2
  printf '%s\n' "$@" | sort -g | awk -v what="$what" -v f="$format" 'NF { v[++n] = $1 }
    END {
      if (n == 0) { print "-"; exit }
      if (what == "min") x = v[1]
      else if (what == "max") x = v[n]
      else x = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
      printf f, x
    }'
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

# A self-signed certificate for 127.0.0.1 with its P-256 key, $run/tls.pem and $run/tls.key, made
# now (never kept), and $run/config-tls.toml: the config above on another port with TLS on. Sets
# tls_service_url.
write_tls_config() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
    -keyout "$run/tls.key" -out "$run/tls.pem" 2>/dev/null
  local port
  port=$(free_port)
  tls_service_url=https://127.0.0.1:$port
  (
    umask 077
    sed -e "s|^listen = .*|listen = \"127.0.0.1:$port\"\ntls_certificate = \"$run/tls.pem\"\ntls_key = \"$run/tls.key\"|" \
      "$run/config.toml" >"$run/config-tls.toml"
  )
}

# Starts the service on the cpus given, with one I/O thread per cpu, and waits until it answers at
# the URL given (default $service_url; the config $run/config.toml, or config-tls.toml for an
# https URL). Standard output is its access log, sent to /dev/null; its diagnostics go to
# $run/kvstore.log. Sets service_pid.
start_service() {  # cpus [url]
  local url=${2:-$service_url} config=$run/config.toml
  [[ $url != https:* ]] || config=$run/config-tls.toml
  taskset -c "$1" "$kvstore" -c "$config" >/dev/null 2>>"$run/kvstore.log" &
  service_pid=$!
  local _
  for _ in $(seq 100); do
    curl -s --cacert "$run/tls.pem" -o /dev/null "$url/" 2>/dev/null && return 0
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

# nginx over TLS (bench/nginx/nginx-tls.conf.in) with `workers` worker processes on `cpus`, with
# the certificate of write_tls_config: it answers the refusal itself at nginx_tls_url and ends
# TLS in front of the plain service at `upstream` (host:port) at nginx_proxy_url. Sets nginx_pid.
start_nginx_tls() {  # workers cpus upstream
  local port proxy_port _
  port=$(free_port)
  proxy_port=$(free_port)
  mkdir -p "$run/nginx-tls"
  sed -e "s|@WORKERS@|$1|; s|@RUN_DIR@|$run/nginx-tls|g; s|@ACCESS_LOG@|/dev/null|" \
    -e "s|@PORT@|$port|; s|@PROXY_PORT@|$proxy_port|; s|@UPSTREAM@|$3|" \
    -e "s|@CERT@|$run/tls.pem|; s|@KEY@|$run/tls.key|" \
    bench/nginx/nginx-tls.conf.in >"$run/nginx-tls/nginx.conf"
  taskset -c "$2" nginx -c "$run/nginx-tls/nginx.conf" -p "$run/nginx-tls" \
    2>>"$run/nginx-tls/stderr" &
  nginx_pid=$!
  nginx_tls_url=https://127.0.0.1:$port
  nginx_proxy_url=https://127.0.0.1:$proxy_port
  for _ in $(seq 50); do
    curl -s --cacert "$run/tls.pem" -o /dev/null "$nginx_tls_url/" && return 0
    sleep 0.1
  done
  die "nginx did not start: $(tail -n 5 "$run/nginx-tls/stderr")"
}

# One wrk run of a script of bench/wrk with the tokens of $bench_tokens (default $run/tokens);
# prints its result line, with wrk's own CPU time per request (wrk_cpu_us) added.
wrk_case() {  # script connections threads seconds cpus url
  local out line
  out=$(BENCH_WRK_DIR=$root/bench/wrk BENCH_WRK_THREADS=$3 BENCH_TOKENS=${bench_tokens:-$run/tokens} \
    BENCH_VALUE_A=$value_a BENCH_VALUE_B=$value_b \
    /usr/bin/time -f '%U %S' -o "$run/wrk.time" \
    taskset -c "$5" wrk -t"$3" -c"$2" -d"$4s" --timeout 10s -s "$root/bench/wrk/$1.lua" "$6")
  line=$(grep '^requests=' <<<"$out") || die "wrk $1 printed no result: $out"
  echo "$line $(awk -v n="$(field requests "$line")" \
    '{ printf "wrk_cpu_us=%.1f", (n > 0 ? ($1 + $2) * 1e6 / n : 0) }' "$run/wrk.time")"
}
