#!/usr/bin/env bash
# Benchmarks kvstore against baselines measured side by side in the same run, and prints a table.
#
#   get, set     through the service (wrk, bench/wrk/get.lua and set.lua) against
#                bench/db_baseline.cpp sending the same statements to the same MariaDB over the
#                same number of connections; target ratio >= 0.97, p99 at most 1.5x the baseline's
#   preflight,   answered without the database (CORS preflight; GET without a token) against
#   refusal      nginx answering the same bytes with as many workers as the service has I/O
#                threads; target ratio >= 1.1
#   memory       resident memory of the service holding 10,000 idle keep-alive connections;
#                target at most 4 KB each
#
# Every row also gives the service's CPU time (user + system, from /proc) per request over its run.
#
# The servers (service, nginx, the baseline client) share one set of cores, wrk runs on others and
# MariaDB on the rest, all pinned with taskset. Both HTTP servers write their access log, one line
# per request, to /dev/null. Everything runs on 127.0.0.1 and everything started here is stopped
# on exit. Nothing here asserts a timing: the ratios are printed for a person to read.
#
# Environment: BENCH_SECONDS (per run, default 10), BENCH_NO_BUILD=1 (use the built tree as is).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${BENCH_SECONDS:-10}
run=$root/build/bench-run
db_dir=$root/build/bench-mariadb
kvstore=$root/build/src/cmd/kvstore
baseline=$root/build/bench/kvstore_db_baseline
idle_client=$root/build/bench/kvstore_idle_conns
database=kvstore_bench
users=1000
idle_count=10000
value_a=value-a-0123456789
value_b=value-b-0123456789

say() { echo "bench: $*" >&2; }
die() { say "$*"; exit 1; }

[ "${BENCH_NO_BUILD:-0}" = 1 ] || scripts/build.sh release >/dev/null
for f in "$kvstore" "$baseline" "$idle_client"; do
  [ -x "$f" ] || die "$f is missing; build the release tree (scripts/build.sh release)"
done
for tool in wrk nginx taskset curl openssl; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh)"
done

# --- cores ----------------------------------------------------------------------------------------
# Database cases: MariaDB, the client side (the service, or the baseline in its place) and wrk get
# a third of the cores each, so that the database, not the client side, is what both sides meet.
# Cases without the database: the HTTP server on a quarter of the cores (its I/O threads or nginx
# workers, one per core), wrk on twice as many, so that wrk is not what both sides meet.
cores=$(nproc)
cpus() { if [ "$2" -le 1 ]; then echo "$1"; else echo "$1-$(($1 + $2 - 1))"; fi; }
if [ "$cores" -ge 4 ]; then
  db_n=$((cores / 3))
  app_n=$((cores / 3))
  db_wrk_n=$((cores - db_n - app_n))
  io_threads=$((cores / 4))
  http_wrk_n=$((2 * io_threads))
  [ $((io_threads + http_wrk_n + db_n)) -le "$cores" ] || http_wrk_n=$((cores - io_threads - db_n))
  db_cpus=$(cpus $((cores - db_n)) "$db_n")
  app_cpus=$(cpus 0 "$app_n")
  db_wrk_cpus=$(cpus "$app_n" "$db_wrk_n")
  server_cpus=$(cpus 0 "$io_threads")
  http_wrk_cpus=$(cpus "$io_threads" "$http_wrk_n")
  conn_counts=(16 64)
else
  # Two cores: one for the server side, one for wrk, and the database shares both.
  app_n=1
  db_wrk_n=1
  io_threads=1
  http_wrk_n=1
  db_cpus="0-$((cores - 1))"
  app_cpus=0
  db_wrk_cpus=$((cores - 1))
  server_cpus=0
  http_wrk_cpus=$((cores - 1))
  conn_counts=(4 16)
fi
max_conn=${conn_counts[-1]}
core_plan="database cases: MariaDB on cpus $db_cpus, service or baseline on $app_cpus ($app_n I/O threads), wrk on $db_wrk_cpus; no-database cases: service or nginx on $server_cpus ($io_threads I/O threads or workers), wrk on $http_wrk_cpus"
say "$cores cores; $core_plan"

# Service, clients and the idle connections each need a descriptor per connection.
if [ "$(ulimit -Hn)" = unlimited ]; then ulimit -n 65536; else ulimit -n "$(ulimit -Hn)"; fi
[ "$(ulimit -n)" -ge $((idle_count + 1000)) ] ||
  say "ulimit -n is $(ulimit -n): the memory case needs $((idle_count + 1000)) and will fail"

# --- everything started here is stopped on exit ---------------------------------------------------
service_pid=""
nginx_pid=""
idle_pid=""
stop_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  exec 9>&- 2>/dev/null || true
  stop_pid "$idle_pid"
  stop_pid "$nginx_pid"
  stop_pid "$service_pid"
  scripts/mariadb.sh stop "$db_dir" || true
}
trap cleanup EXIT

rm -rf "$run"
mkdir -p "$run"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A field of a "name=value ..." result line.
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }

# --- MariaDB ---------------------------------------------------------------------------------------
# A fresh server, so that it is started under taskset; its data directory is kept between runs.
scripts/mariadb.sh stop "$db_dir"
db_port=$(taskset -c "$db_cpus" scripts/mariadb.sh start "$db_dir" strict)
(umask 077 && printf '[client]\nhost=127.0.0.1\nport=%s\nuser=kvstore\npassword=%s\n' \
  "$db_port" "$(cat "$db_dir/password")" >"$run/client.cnf")
sql() { mariadb --defaults-file="$run/client.cnf" --batch --skip-column-names --raw "$@"; }
# The script's server logs every statement to a table for the tests; that would dominate here.
sql -e "SET GLOBAL general_log = 0; DROP DATABASE IF EXISTS $database; CREATE DATABASE $database"

# --- the service -----------------------------------------------------------------------------------
service_port=$(free_port)
service_url=http://127.0.0.1:$service_port
jwt_secret=$(openssl rand -hex 32)
aes_key=$(openssl rand -hex 16)

write_config() {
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
max_conn = $max_conn
max_idle_conn = $max_conn

[crypto]
jwt_secret = "$jwt_secret"
aes_key = "$aes_key"
TOML
  )
}

start_service() {  # cpus
  write_config
  # Standard output is the access log. The service runs one I/O thread per core it is pinned to.
  taskset -c "$1" "$kvstore" -c "$run/config.toml" >/dev/null 2>>"$run/kvstore.log" &
  service_pid=$!
  local i
  for i in $(seq 100); do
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

write_config "$app_n"
mapfile -t stored < <(/usr/bin/python3 bench/workload.py -c "$run/config.toml" --users "$users" \
  --tokens "$run/tokens" "$value_a" "$value_b")
stored_a=${stored[0]}
stored_b=${stored[1]}
token0=$(head -n 1 "$run/tokens")

# CPU time (user + system, in clock ticks) of a process so far.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
clock_ticks=$(getconf CLK_TCK)

run_wrk() {  # script connections url cpus threads [pid whose CPU time per request is reported]
  local threads=$(($5 < $2 ? $5 : $2)) out pid=${6:-} before=0 after
  [ -z "$pid" ] || before=$(cpu_ticks "$pid")
  out=$(BENCH_WRK_DIR=$root/bench/wrk BENCH_WRK_THREADS=$threads BENCH_TOKENS=$run/tokens \
    BENCH_VALUE_A=$value_a BENCH_VALUE_B=$value_b \
    taskset -c "$4" wrk -t"$threads" -c"$2" -d"${seconds}s" --timeout 10s \
    -s "$root/bench/wrk/$1.lua" "$3")
  out=$(grep '^requests=' <<<"$out") || die "wrk $1 printed no result: $out"
  if [ -n "$pid" ]; then
    after=$(cpu_ticks "$pid")
    out="$out $(awk -v t=$((after - before)) -v hz="$clock_ticks" -v n="$(field requests "$out")" \
      'BEGIN { printf "cpu_us=%.1f", (n > 0 ? t * 1e6 / hz / n : 0) }')"
  fi
  echo "$out"
}

run_baseline() {  # mode connections [more options]
  local mode=$1 conns=$2
  shift 2
  taskset -c "$app_cpus" "$baseline" --mode "$mode" --port "$db_port" --user kvstore \
    --password-file "$db_dir/password" --database "$database" --threads "$conns" \
    --seconds "$seconds" --users "$users" --value-a "$stored_a" --value-b "$stored_b" "$@"
}

rows=()
add_row() {  # case connections service-line baseline-line target
  local s=$3 b=$4 ratio note=""
  ratio=$(awk -v s="$(field rps "$s")" -v b="$(field rps "$b")" \
    'BEGIN { if (b > 0) printf "%.2f", s / b; else print "-" }')
  local s_fail=$(( $(field errors "$s") + $(field bad "$s") ))
  [ "$s_fail" -eq 0 ] || note=" service: $s_fail failed"
  [ "$(field errors "$b")" -eq 0 ] || note="$note baseline: $(field errors "$b") failed"
  rows+=("$(printf '%-10s %5s %12s %12s %7s %6s %10s %10s %10s%s' "$1" "$2" "$(field rps "$s")" \
    "$(field rps "$b")" "$ratio" "$5" "$(field p99_ms "$s")" "$(field p99_ms "$b")" \
    "$(field cpu_us "$s")" "$note")")
}

start_service "$app_cpus"
say "service on $service_url, MariaDB on 127.0.0.1:$db_port"

# --- do both sides send the same statements? -------------------------------------------------------
# One set and one get through the service, then through the baseline (which stores value A over
# the service's B), each read back from the general query log with the values masked.
statements() {
  mariadb --no-defaults --protocol=socket --socket="$db_dir/mysqld.sock" -uroot --batch \
    --skip-column-names --raw -e "SELECT command_type, argument FROM mysql.general_log
      WHERE user_host LIKE 'kvstore%' AND command_type NOT IN ('Connect','Quit','Init DB')
        AND argument NOT LIKE 'SET NAMES%' ORDER BY event_time" |
    sed -E "s/'[^']*'/?/g"
}
as_db_root() { mariadb --no-defaults --protocol=socket --socket="$db_dir/mysqld.sock" -uroot "$@"; }
set_through_service() {  # value
  curl -s -H "Authorization: Bearer $token0" -d "{\"key\":\"bench-key\",\"value\":\"$1\"}" \
    "$service_url/api/v1/storage/set" >/dev/null
}
# The row exists before the logged calls, so both sides take the update path, as in the runs.
set_through_service "$value_a"
as_db_root -e "TRUNCATE TABLE mysql.general_log; SET GLOBAL general_log = 1"
set_through_service "$value_b"
curl -s -H "Authorization: Bearer $token0" "$service_url/api/v1/storage/get?key=bench-key" >/dev/null
as_db_root -e "SET GLOBAL general_log = 0"
statements >"$run/statements.service"
as_db_root -e "TRUNCATE TABLE mysql.general_log; SET GLOBAL general_log = 1"
run_baseline set 1 --requests 1 >/dev/null
run_baseline get 1 --requests 1 >/dev/null
as_db_root -e "SET GLOBAL general_log = 0"
statements >"$run/statements.baseline"
as_db_root -e "TRUNCATE TABLE mysql.general_log"
if cmp -s "$run/statements.service" "$run/statements.baseline"; then
  statement_check="same statements per request ($(wc -l <"$run/statements.service") for one set and one get)"
else
  statement_check="statements DIFFER, see: diff $run/statements.service $run/statements.baseline"
  diff "$run/statements.service" "$run/statements.baseline" >&2 || true
fi
say "$statement_check"

# --- get and set against the database baseline -----------------------------------------------------
# One wrk thread per connection: each connection then walks its own range of users, as each
# baseline thread does; with shared counters, requests in flight hit neighbouring rows and their
# index locks, which the baseline never does.
for conns in "${conn_counts[@]}"; do
  say "set, $conns connections"
  s=$(run_wrk set "$conns" "$service_url" "$db_wrk_cpus" "$conns" "$service_pid")
  b=$(run_baseline set "$conns")
  add_row set "$conns" "$s" "$b" ">=0.97"
  say "get, $conns connections"
  s=$(run_wrk get "$conns" "$service_url" "$db_wrk_cpus" "$conns" "$service_pid")
  b=$(run_baseline get "$conns")
  add_row get "$conns" "$s" "$b" ">=0.97"
done
# The baseline wrote the stored texts it was given; the service must read them back as the value.
answer=$(curl -s -H "Authorization: Bearer $token0" "$service_url/api/v1/storage/get?key=bench-key")
case $answer in
  "{\"success\":true,\"value\":\"$value_a\"}" | "{\"success\":true,\"value\":\"$value_b\"}") ;;
  *) say "WARNING: the service reads back $answer after the baseline's writes" ;;
esac

# --- no database: the service against nginx --------------------------------------------------------
stop_service
start_service "$server_cpus"
service_threads=$(ls "/proc/$service_pid/task" | wc -l)
nginx_port=$(free_port)
mkdir -p "$run/nginx"
sed -e "s|@WORKERS@|$io_threads|; s|@RUN_DIR@|$run/nginx|g; s|@ACCESS_LOG@|/dev/null|; s|@PORT@|$nginx_port|" \
  bench/nginx/nginx.conf.in >"$run/nginx/nginx.conf"
taskset -c "$server_cpus" nginx -c "$run/nginx/nginx.conf" -p "$run/nginx" 2>>"$run/nginx/stderr" &
nginx_pid=$!
nginx_url=http://127.0.0.1:$nginx_port
for i in $(seq 50); do
  curl -s -o /dev/null "$nginx_url/" && break
  sleep 0.1
done

# The answers that matter must be the same on both sides: status, the headers named, the body.
answer_of() {  # url method -> status line, the compared headers (sorted), body
  local out
  if [ "$2" = OPTIONS ]; then
    out=$(curl -si -X OPTIONS -H 'Origin: http://foreign.example' \
      -H 'Access-Control-Request-Method: POST' "$1/api/v1/storage/set")
  else
    out=$(curl -si "$1/api/v1/storage/get?key=bench-key")
  fi
  tr -d '\r' <<<"$out" | awk 'NR == 1 { print; next }
    /^$/ { body = 1; next }
    body { print; next }
    tolower($0) ~ /^(content-type|content-length|access-control-[a-z-]*):/ { print tolower($0) | "sort" }'
}
for method in OPTIONS GET; do
  if [ "$(answer_of "$service_url" $method)" != "$(answer_of "$nginx_url" $method)" ]; then
    say "WARNING: $method answers differ between the service and nginx:"
    diff <(answer_of "$service_url" $method) <(answer_of "$nginx_url" $method) >&2 || true
  fi
done

for conns in "${conn_counts[@]}"; do
  for case_name in preflight refusal; do
    say "$case_name, $conns connections"
    s=$(run_wrk "$case_name" "$conns" "$service_url" "$http_wrk_cpus" "$http_wrk_n" "$service_pid")
    b=$(run_wrk "$case_name" "$conns" "$nginx_url" "$http_wrk_cpus" "$http_wrk_n")
    add_row "$case_name" "$conns" "$s" "$b" ">=1.1"
  done
done
stop_pid "$nginx_pid"
nginx_pid=""

# --- memory with idle keep-alive connections -------------------------------------------------------
# A fresh process, so that memory freed by the load runs above does not hide the connections' cost.
say "memory, $idle_count idle connections"
stop_service
start_service "$server_cpus"
for i in $(seq 20); do
  curl -s -o /dev/null "$service_url/api/v1/storage/get?key=bench-key"
  curl -s -o /dev/null -H "Authorization: Bearer $token0" "$service_url/api/v1/storage/get?key=bench-key"
done
sleep 1
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$service_pid/status"; }
rss_without=$(rss)
mkfifo "$run/idle.in"
taskset -c "$http_wrk_cpus" "$idle_client" --port "$service_port" --count "$idle_count" --hold 120 \
  <"$run/idle.in" >"$run/idle.out" 2>&1 &
idle_pid=$!
exec 9>"$run/idle.in"
for i in $(seq 600); do
  grep -q '^ready' "$run/idle.out" && break
  kill -0 "$idle_pid" 2>/dev/null || break
  sleep 0.1
done
sleep 1
rss_with=$(rss)
opened=$(field open "$(grep '^ready' "$run/idle.out" || true)")
served=no
answer=$(curl -s -m 5 -H "Authorization: Bearer $token0" "$service_url/api/v1/storage/get?key=bench-key")
case $answer in '{"success":true,'*) served=yes ;; esac
exec 9>&-
wait "$idle_pid" || true
idle_pid=""
still_open=$(field still_open "$(grep '^done' "$run/idle.out" || true)")
memory_line=$(awk -v a="$rss_without" -v b="$rss_with" -v n="${opened:-0}" 'BEGIN {
  printf "RSS %.1f MiB without, %.1f MiB with %d idle connections: %s KB per connection",
    a / 1024, b / 1024, n, (n > 0 ? sprintf("%.1f", (b - a) / n) : "-") }')
memory_line="$memory_line; still open at the end: ${still_open:-?}; new requests served meanwhile: $served"
stop_service

# --- report ----------------------------------------------------------------------------------------
echo
echo "kvstore benchmarks: $cores cores, ${seconds}s per run"
echo "pinning: $core_plan"
echo "threads of the service in the no-database cases: $service_threads (I/O threads asked for: $io_threads)"
echo "statement check: $statement_check"
printf '%-10s %5s %12s %12s %7s %6s %10s %10s %10s\n' case conns service_rps baseline_rps ratio target \
  svc_p99_ms base_p99_ms svc_cpu_us
printf '%s\n' "${rows[@]}"
echo "baselines: get/set = bench/db_baseline.cpp on the service's cpus; preflight/refusal = nginx"
echo "memory: $memory_line"
