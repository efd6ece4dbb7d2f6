#!/usr/bin/env bash
# Benchmarks kvstore against baselines measured side by side in the same run, and prints a table.
#
#   get, set     through the service (wrk, bench/wrk/get.lua and set.lua) against
#                bench/db_baseline.cpp sending the same statements to the same MariaDB over the
#                same number of connections; target ratio >= 0.97, p99 at most 1.5x the baseline's
#   preflight,   answered without the database (CORS preflight; GET without a token) against
#   refusal      nginx answering the same bytes with as many workers as the service has I/O
#                threads; target ratio >= 1.1
#   memory       resident memory of the service holding 10,000 idle keep-alive connections, and
#                of nginx (one worker) holding as many, in the same run; target at most 1 KB each
#   token        the service's CPU time per get with ES256 tokens against gets with HS256
#                tokens, in the same process and run; target at most 1.1x
#   tls_get      get over TLS (keep-alive), the service serving TLS itself against nginx ending
#                TLS in front of the plain service, both on the service's cores; target >= 1.0
#   tls_refusal, the refusal over TLS, kept alive and with a new connection (a full handshake)
#   tls_connect  per request, against nginx answering it with the same certificate, protocols
#                and ciphers on the same cores; target >= 1.0
#
# Throughput on a shared machine drifts by more than the differences measured here, so every
# case runs several rounds. A round runs both sides back to back, the service first in odd rounds
# and the baseline first in even ones, and yields one ratio; a row gives the median over the
# rounds of each figure and the lowest and highest ratio. Every row also gives the CPU time (user
# + system) per request of the service (from /proc) and of the baseline: db_baseline reports its
# own, nginx's is summed over its processes from /proc.
#
# The servers (service, nginx, the baseline client) share one set of cores, wrk runs on others and
# MariaDB on the rest, all pinned with taskset. Both HTTP servers write their access log, one line
# per request, to /dev/null. Everything runs on 127.0.0.1 and everything started here is stopped
# on exit. Nothing here asserts a timing: the ratios are printed for a person to read.
#
# The database cases run twice, under MariaDB's default thread handling and then, in a table of
# their own, under thread_handling = pool-of-threads.
#
# Environment: BENCH_SECONDS (per run, default 5), BENCH_ROUNDS (default 3), BENCH_CASES (the
# cases to run, default "set get preflight refusal memory token tls_get tls_refusal
# tls_connect"), BENCH_THREAD_POOL=0 (the database
# cases under the default thread handling only), BENCH_NO_BUILD=1 (use the built tree as is).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-3}
run=$root/build/bench-run
db_dir=$root/build/bench-mariadb
kvstore=$root/build/src/cmd/kvstore
baseline=$root/build/bench/kvstore_db_baseline
idle_client=$root/build/bench/kvstore_idle_conns
database=kvstore_bench
bench_name=bench
idle_count=10000
# shellcheck source=bench/lib.sh
. bench/lib.sh

all_cases=(set get preflight refusal memory token tls_get tls_refusal tls_connect)
read -ra cases <<<"${BENCH_CASES:-${all_cases[*]}}"
[ "${#cases[@]}" -gt 0 ] || die "BENCH_CASES names no case (${all_cases[*]})"
for c in "${cases[@]}"; do
  [[ " ${all_cases[*]} " == *" $c "* ]] || die "unknown case $c in BENCH_CASES (${all_cases[*]})"
done
selected() {  # case...
  local c wanted
  for wanted; do
    for c in "${cases[@]}"; do
      [ "$c" != "$wanted" ] || return 0
    done
  done
  return 1
}
[[ $rounds =~ ^[1-9][0-9]*$ ]] || die "BENCH_ROUNDS must be a positive number"

need_release_tree "$kvstore" "$baseline" "$idle_client"
need_tools wrk nginx taskset curl openssl pgrep

# --- cores ----------------------------------------------------------------------------------------
# Database cases: MariaDB, the client side (the service, or the baseline in its place) and wrk get
# a third of the cores each, so that the database, not the client side, is what both sides meet.
# Cases without the database: the HTTP server on a quarter of the cores (its I/O threads or nginx
# workers, one per core), wrk on twice as many, so that wrk is not what both sides meet.
cores=$(nproc)
split_db_cores
if [ "$cores" -ge 4 ]; then
  io_threads=$((cores / 4))
  http_wrk_n=$((2 * io_threads))
  [ $((io_threads + http_wrk_n + cores / 3)) -le "$cores" ] || http_wrk_n=$((cores - io_threads - cores / 3))
  server_cpus=$(cpu_range 0 "$io_threads")
  http_wrk_cpus=$(cpu_range "$io_threads" "$http_wrk_n")
  conn_counts=(16 64)
else
  # Two cores: one for the server side, one for wrk, and the database shares both.
  io_threads=1
  http_wrk_n=1
  server_cpus=0
  http_wrk_cpus=$((cores - 1))
  conn_counts=(4 16)
fi
max_conn=${conn_counts[-1]}
core_plan="database cases: MariaDB on cpus $db_cpus, service or baseline on $app_cpus ($app_n I/O threads), wrk on $db_wrk_cpus; no-database cases: service or nginx on $server_cpus ($io_threads I/O threads or workers), wrk on $http_wrk_cpus"
say "$cores cores; $core_plan"
say "cases: ${cases[*]}; $rounds rounds of ${seconds}s per side"

# Service, clients and the idle connections each need a descriptor per connection.
if [ "$(ulimit -Hn)" = unlimited ]; then ulimit -n 65536; else ulimit -n "$(ulimit -Hn)"; fi
if selected memory && [ "$(ulimit -n)" -lt $((idle_count + 1000)) ]; then
  say "ulimit -n is $(ulimit -n): the memory case needs $((idle_count + 1000)) and will fail"
fi

# --- everything started here is stopped on exit ---------------------------------------------------
service_pid=""
nginx_pid=""
idle_pid=""
plain_pid=""
cleanup() {
  exec 9>&- 2>/dev/null || true
  stop_pid "$idle_pid"
  stop_pid "$plain_pid"
  stop_pid "$nginx_pid"
  stop_pid "$service_pid"
  scripts/mariadb.sh stop "$db_dir" || true
}
trap cleanup EXIT

rm -rf "$run"
mkdir -p "$run"

# The service needs the database to start, whichever cases run.
start_mariadb "$db_cpus"
write_config "$max_conn"
# The token case's ES256 tokens verify under this key set; HS256 tokens still use jwt_secret.
echo "jwks_file = \"$run/jwks.json\"" >>"$run/config.toml"
mapfile -t stored < <(/usr/bin/python3 bench/workload.py -c "$run/config.toml" --users "$users" \
  --tokens "$run/tokens" --jwks "$run/jwks.json" --es256-tokens "$run/tokens.es256" \
  "$value_a" "$value_b")
stored_a=${stored[0]}
stored_b=${stored[1]}
token0=$(head -n 1 "$run/tokens")

# CPU time (user + system, in clock ticks) of processes so far, summed.
cpu_ticks() {  # pid...
  local pid
  for pid; do cat "/proc/$pid/stat"; done | awk '{ t += $14 + $15 } END { print t }'
}
clock_ticks=$(getconf CLK_TCK)

run_wrk() {  # script connections url cpus threads [pids whose CPU time per request is reported]
  local script=$1 conns=$2 url=$3 wrk_cpus=$4 threads=$(($5 < $2 ? $5 : $2)) out before=0 after
  shift 5
  [ $# -eq 0 ] || before=$(cpu_ticks "$@")
  out=$(wrk_case "$script" "$conns" "$threads" "$seconds" "$wrk_cpus" "$url")
  if [ $# -gt 0 ]; then
    after=$(cpu_ticks "$@")
    out="$out $(awk -v t=$((after - before)) -v hz="$clock_ticks" -v n="$(field requests "$out")" \
      'BEGIN { printf "cpu_us=%.1f", (n > 0 ? t * 1e6 / hz / n : 0) }')"
  fi
  echo "$out"
}

# One run of one side of a case; prints its result line. For the database cases the line also
# gives MariaDB's CPU time per request (db_cpu_us).
run_side() {  # service|baseline case connections
  local out db_before
  case $1:$2 in
    service:tls_get) run_wrk get "$3" "$tls_service_url" "$db_wrk_cpus" "$3" "$service_pid" ;;
    baseline:tls_get)
      run_wrk get "$3" "$nginx_proxy_url" "$db_wrk_cpus" "$3" "${nginx_pids[@]}" "$plain_pid"
      ;;
    service:tls_*)
      run_wrk "${2#tls_}" "$3" "$tls_service_url" "$http_wrk_cpus" "$http_wrk_n" "$service_pid"
      ;;
    baseline:tls_*)
      run_wrk "${2#tls_}" "$3" "$nginx_tls_url" "$http_wrk_cpus" "$http_wrk_n" "${nginx_pids[@]}"
      ;;
    *:set | *:get)
      db_before=$(cpu_ticks "$(cat "$db_dir/mysqld.pid")")
      if [ "$1" = service ]; then
        out=$(run_wrk "$2" "$3" "$service_url" "$db_wrk_cpus" "$3" "$service_pid")
      else
        out=$(run_baseline "$2" "$3")
      fi
      echo "$out $(awk -v t=$(($(cpu_ticks "$(cat "$db_dir/mysqld.pid")") - db_before)) \
        -v hz="$clock_ticks" -v n="$(field requests "$out")" \
        'BEGIN { printf "db_cpu_us=%.1f", (n > 0 ? t * 1e6 / hz / n : 0) }')"
      ;;
    service:*) run_wrk "$2" "$3" "$service_url" "$http_wrk_cpus" "$http_wrk_n" "$service_pid" ;;
    baseline:*) run_wrk "$2" "$3" "$nginx_url" "$http_wrk_cpus" "$http_wrk_n" "${nginx_pids[@]}" ;;
  esac
}

row_format='%-10s %5s %12s %12s %7s %11s %6s %10s %11s %10s %11s %10s %11s %10s'
rows=()
# The rounds of one case and its row of the table. Within a round the two runs are closest in
# time, so the ratio is taken per round; which side runs first alternates so that neither always
# meets the machine as the other left it.
run_case() {  # case connections target
  local name=$1 conns=$2 round s b ratio range=- note="" s_fail=0 b_fail=0 order
  local s_rps=() b_rps=() ratios=() s_p99=() b_p99=() s_cpu=() b_cpu=() s_db=() b_db=() s_wrk=()
  for round in $(seq "$rounds"); do
    if [ $((round % 2)) = 1 ]; then
      order="service first"
      s=$(run_side service "$name" "$conns")
      b=$(run_side baseline "$name" "$conns")
    else
      order="baseline first"
      b=$(run_side baseline "$name" "$conns")
      s=$(run_side service "$name" "$conns")
    fi
    s_rps+=("$(field rps "$s")")
    b_rps+=("$(field rps "$b")")
    s_p99+=("$(field p99_ms "$s")")
    b_p99+=("$(field p99_ms "$b")")
    s_cpu+=("$(field cpu_us "$s")")
    b_cpu+=("$(field cpu_us "$b")")
    s_db+=("$(field db_cpu_us "$s")")
    b_db+=("$(field db_cpu_us "$b")")
    s_wrk+=("$(field wrk_cpu_us "$s")")
    s_fail=$((s_fail + $(failures "$s")))
    b_fail=$((b_fail + $(failures "$b")))
    ratio=$(awk -v s="$(field rps "$s")" -v b="$(field rps "$b")" \
      'BEGIN { if (b > 0) printf "%.4f", s / b }')
    [ -z "$ratio" ] || ratios+=("$ratio")
    say "$name, $conns connections, round $round of $rounds ($order): service $(field rps "$s")" \
      "rps, baseline $(field rps "$b") rps, ratio ${ratio:-none}"
  done
  [ "$s_fail" -eq 0 ] || note=" service: $s_fail failed"
  [ "$b_fail" -eq 0 ] || note="$note baseline: $b_fail failed"
  [ "${#ratios[@]}" -eq 0 ] ||
    range="$(summary min %.2f "${ratios[@]}")-$(summary max %.2f "${ratios[@]}")"
  # shellcheck disable=SC2059  # the table's format, shared by its header and rows
  rows+=("$(printf "$row_format" "$name" "$conns" "$(summary median %.0f "${s_rps[@]}")" \
    "$(summary median %.0f "${b_rps[@]}")" "$(summary median %.2f "${ratios[@]}")" "$range" "$3" \
    "$(summary median %.3f "${s_p99[@]}")" "$(summary median %.3f "${b_p99[@]}")" \
    "$(summary median %.1f "${s_cpu[@]}")" "$(summary median %.1f "${b_cpu[@]}")" \
    "$(summary median %.1f "${s_db[@]}")" "$(summary median %.1f "${b_db[@]}")" \
    "$(summary median %.1f "${s_wrk[@]}")")$note")
}

# --- get and set against the database baseline -----------------------------------------------------
# Do both sides send the same statements? One set (of A over B) and one get through the service,
# then through the baseline (storing B back over A), each read back from the general query log
# with the values masked. Prints the finding.
check_statements() {
  as_db_root() { mariadb --no-defaults --protocol=socket --socket="$db_dir/mysqld.sock" -uroot "$@"; }
  statements() {
    as_db_root --batch --skip-column-names --raw -e "SELECT command_type, argument
      FROM mysql.general_log
      WHERE user_host LIKE 'kvstore%' AND command_type NOT IN ('Connect','Quit','Init DB')
        AND argument NOT LIKE 'SET NAMES%' ORDER BY event_time" |
      sed -E "s/'[^']*'/?/g"
  }
  as_db_root -e "TRUNCATE TABLE mysql.general_log; SET GLOBAL general_log = 1"
  curl -s -H "Authorization: Bearer $token0" -d "{\"key\":\"bench-key\",\"value\":\"$value_a\"}" \
    "$service_url/api/v1/storage/set" >/dev/null
  curl -s -H "Authorization: Bearer $token0" "$service_url/api/v1/storage/get?key=bench-key" >/dev/null
  as_db_root -e "SET GLOBAL general_log = 0"
  statements >"$run/statements.service"
  as_db_root -e "TRUNCATE TABLE mysql.general_log; SET GLOBAL general_log = 1"
  run_baseline set 1 --requests 1 --value-a "$stored_b" >/dev/null
  run_baseline get 1 --requests 1 >/dev/null
  as_db_root -e "SET GLOBAL general_log = 0"
  statements >"$run/statements.baseline"
  as_db_root -e "TRUNCATE TABLE mysql.general_log"
  if cmp -s "$run/statements.service" "$run/statements.baseline"; then
    echo "same statements per request ($(wc -l <"$run/statements.service") for one set and one get)"
  else
    echo "statements DIFFER, see: diff $run/statements.service $run/statements.baseline"
    diff "$run/statements.service" "$run/statements.baseline" >&2 || true
  fi
}

# Every database case against the MariaDB running now, its rows added to `rows`.
run_db_cases() {
  start_service "$app_cpus"
  say "service on $service_url, MariaDB on 127.0.0.1:$db_port"
  # Every user's row exists, holding B, before any run: both sides then take the update path
  # from their first request on, and the first pass of either (which stores A) changes every row.
  run_baseline set 1 --requests "$users" --value-a "$stored_b" >/dev/null
  statement_check=$(check_statements)
  say "$statement_check"

  # One wrk thread per connection: each connection then walks its own range of users, as each
  # baseline thread does; with shared counters, requests in flight hit neighbouring rows and their
  # index locks, which the baseline never does.
  local conns case_name answer
  for conns in "${conn_counts[@]}"; do
    for case_name in set get; do
      selected "$case_name" || continue
      run_case "$case_name" "$conns" ">=0.97"
    done
  done
  # The baseline wrote the stored texts it was given; the service must read them back as the value.
  answer=$(curl -s -H "Authorization: Bearer $token0" "$service_url/api/v1/storage/get?key=bench-key")
  case $answer in
    "{\"success\":true,\"value\":\"$value_a\"}" | "{\"success\":true,\"value\":\"$value_b\"}") ;;
    *) say "WARNING: the service reads back $answer after the baseline's writes" ;;
  esac
  stop_service
}

# The database cases twice: MariaDB's default of one thread per connection, then, unless
# BENCH_THREAD_POOL=0, the same server with thread_handling = pool-of-threads, in a table of its
# own. Both sides of a case always meet the same setting.
statement_check=""
pool_rows=()
pool_statement_check=""
if selected set get; then
  run_db_cases
  if [ "${BENCH_THREAD_POOL:-1}" != 0 ]; then
    default_rows=("${rows[@]}")
    default_statement_check=$statement_check
    rows=()
    say "MariaDB again with thread_handling = pool-of-threads"
    restart_mariadb "$db_cpus" 1
    run_db_cases
    pool_rows=("${rows[@]}")
    pool_statement_check=$statement_check
    rows=("${default_rows[@]}")
    statement_check=$default_statement_check
    restart_mariadb "$db_cpus" 0
  fi
fi

# --- a get with an ES256 token against one with an HS256 token --------------------------------------
# The same service process, the same users and rows, on the database cases' cores; only the
# tokens differ. Each I/O thread verifies a token once and keeps what it says, so past the first
# requests the signature's cost should not show. The ratio is of the service's CPU time per
# request, which moves less than throughput on a shared machine.
token_row=""
if selected token; then
  start_service "$app_cpus"
  token_conns=${conn_counts[0]}
  t_ratios=() t_hs_cpu=() t_es_cpu=() t_hs_rps=() t_es_rps=() t_fail=0
  # Round 0 is not counted: it fills the threads' caches, as the pages of a running service have.
  for round in $(seq 0 "$rounds"); do
    order=(hs es)
    [ $((round % 2)) = 1 ] || order=(es hs)
    for side in "${order[@]}"; do
      bench_tokens=$run/tokens
      [ "$side" = hs ] || bench_tokens=$run/tokens.es256
      out=$(run_wrk get "$token_conns" "$service_url" "$db_wrk_cpus" "$token_conns" "$service_pid")
      t_fail=$((t_fail + $(failures "$out")))
      if [ "$side" = hs ]; then
        hs_out=$out
      else
        es_out=$out
      fi
    done
    bench_tokens=""
    [ "$round" -gt 0 ] || continue
    t_hs_cpu+=("$(field cpu_us "$hs_out")")
    t_es_cpu+=("$(field cpu_us "$es_out")")
    t_hs_rps+=("$(field rps "$hs_out")")
    t_es_rps+=("$(field rps "$es_out")")
    ratio=$(awk -v e="$(field cpu_us "$es_out")" -v h="$(field cpu_us "$hs_out")" \
      'BEGIN { if (h > 0) printf "%.4f", e / h }')
    [ -z "$ratio" ] || t_ratios+=("$ratio")
    say "token, $token_conns connections, round $round of $rounds (${order[0]} first): CPU per get" \
      "HS256 $(field cpu_us "$hs_out") us, ES256 $(field cpu_us "$es_out") us, ratio ${ratio:-none}"
  done
  stop_service
  token_row=$(printf '%-10s %5s %10s %10s %7s %11s %6s %10s %10s' get "$token_conns" \
    "$(summary median %.1f "${t_hs_cpu[@]}")" "$(summary median %.1f "${t_es_cpu[@]}")" \
    "$(summary median %.2f "${t_ratios[@]}")" \
    "$(summary min %.2f "${t_ratios[@]}")-$(summary max %.2f "${t_ratios[@]}")" "<=1.1" \
    "$(summary median %.0f "${t_hs_rps[@]}")" "$(summary median %.0f "${t_es_rps[@]}")")
  [ "$t_fail" -eq 0 ] || token_row="$token_row failed: $t_fail"
fi

# --- no database: the service against nginx --------------------------------------------------------
service_threads=""
if selected preflight refusal; then
  start_service "$server_cpus"
  service_threads=$(find "/proc/$service_pid/task" -mindepth 1 -maxdepth 1 | wc -l)
  start_nginx "$io_threads" "$server_cpus"
  # Its CPU time is that of the master and its workers, which are up once it answers.
  mapfile -t nginx_pids < <(echo "$nginx_pid"; pgrep -P "$nginx_pid")
  [ "${#nginx_pids[@]}" -eq $((io_threads + 1)) ] ||
    say "WARNING: nginx runs ${#nginx_pids[@]} processes, not its master and $io_threads workers"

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
      selected "$case_name" || continue
      run_case "$case_name" "$conns" ">=1.1"
    done
  done
  stop_pid "$nginx_pid"
  nginx_pid=""
  stop_service
fi

# --- TLS: the service serving it against nginx ------------------------------------------------------
# The same certificate (made now), protocols, cipher order and session resumption on both sides.
nginx_up() {  # workers cpus upstream: starts nginx over TLS and sets nginx_pids
  start_nginx_tls "$@"
  mapfile -t nginx_pids < <(echo "$nginx_pid"; pgrep -P "$nginx_pid")
}
if selected tls_get tls_refusal tls_connect; then
  write_tls_config
  if selected tls_get; then
    # Both sides on the service's cores: the service with TLS, or nginx with the plain service
    # behind it.
    start_service "$app_cpus"
    plain_pid=$service_pid
    service_pid=""
    nginx_up "$app_n" "$app_cpus" "127.0.0.1:$service_port"
    start_service "$app_cpus" "$tls_service_url"
    run_baseline set 1 --requests "$users" --value-a "$stored_b" >/dev/null
    for conns in "${conn_counts[@]}"; do
      run_case tls_get "$conns" ">=1.0"
    done
    stop_service
    stop_pid "$nginx_pid"
    nginx_pid=""
    stop_pid "$plain_pid"
    plain_pid=""
  fi
  if selected tls_refusal tls_connect; then
    start_service "$server_cpus" "$tls_service_url"
    nginx_up "$io_threads" "$server_cpus" "127.0.0.1:1"
    for conns in "${conn_counts[@]}"; do
      for case_name in tls_refusal tls_connect; do
        selected "$case_name" || continue
        run_case "$case_name" "$conns" ">=1.0"
      done
    done
    stop_pid "$nginx_pid"
    nginx_pid=""
    stop_service
  fi
fi

# --- memory with idle keep-alive connections -------------------------------------------------------
# A fresh process, so that memory freed by the load runs above does not hide the connections' cost;
# then nginx (one worker, bench/nginx/nginx.conf.in) holding as many, measured the same way.
rss_of() {  # pid... -> resident KB, summed
  local pid
  for pid; do awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status"; done | awk '{ t += $1 } END { print t }'
}
# Opens $idle_count idle connections to `port`, holds them while `pids`' RSS is read, then lets
# them go; prints "without=<KB> with=<KB> open=<n> still_open=<n> served=yes|no", where served
# says whether a new request on `port` was answered while they were held.
idle_memory() {  # port pid...
  local port=$1 without with opened still_open served=no answer
  shift
  for _ in $(seq 20); do
    curl -s -o /dev/null "http://127.0.0.1:$port/api/v1/storage/get?key=bench-key"
    curl -s -o /dev/null -H "Authorization: Bearer $token0" "http://127.0.0.1:$port/api/v1/storage/get?key=bench-key"
  done
  sleep 1
  without=$(rss_of "$@")
  rm -f "$run/idle.in"
  mkfifo "$run/idle.in"
  taskset -c "$http_wrk_cpus" "$idle_client" --port "$port" --count "$idle_count" --hold 120 \
    <"$run/idle.in" >"$run/idle.out" 2>&1 &
  idle_pid=$!
  exec 9>"$run/idle.in"
  for _ in $(seq 600); do
    grep -q '^ready' "$run/idle.out" && break
    kill -0 "$idle_pid" 2>/dev/null || break
    sleep 0.1
  done
  sleep 1
  with=$(rss_of "$@")
  opened=$(field open "$(grep '^ready' "$run/idle.out" || true)")
  answer=$(curl -s -m 5 "http://127.0.0.1:$port/api/v1/storage/get?key=bench-key")
  case $answer in '{"success":'*) served=yes ;; esac
  exec 9>&-
  wait "$idle_pid" || true
  idle_pid=""
  still_open=$(field still_open "$(grep '^done' "$run/idle.out" || true)")
  echo "without=$without with=$with open=${opened:-0} still_open=${still_open:-?} served=$served"
}
memory_text() {  # name result-line
  awk -v name="$1" -v a="$(field without "$2")" -v b="$(field with "$2")" -v n="$(field open "$2")" \
    -v o="$(field still_open "$2")" -v s="$(field served "$2")" 'BEGIN {
    printf "%s: RSS %.1f MiB without, %.1f MiB with %d idle connections: %s bytes per connection; still open at the end: %s; new requests served meanwhile: %s",
      name, a / 1024, b / 1024, n, (n > 0 ? sprintf("%.0f", (b - a) * 1024 / n) : "-"), o, s }'
}
memory_lines=()
if selected memory; then
  say "memory, $idle_count idle connections, the service then nginx"
  start_service "$server_cpus"
  memory_lines+=("$(memory_text service "$(idle_memory "$service_port" "$service_pid")")")
  stop_service
  start_nginx 1 "$server_cpus"
  mapfile -t nginx_pids < <(echo "$nginx_pid"; pgrep -P "$nginx_pid")
  memory_lines+=("$(memory_text "nginx (1 worker)" "$(idle_memory "${nginx_url##*:}" "${nginx_pids[@]}")")")
  stop_pid "$nginx_pid"
  nginx_pid=""
fi

# --- report ----------------------------------------------------------------------------------------
echo
echo "kvstore benchmarks: $cores cores, $rounds rounds of ${seconds}s per side, cases: ${cases[*]}"
echo "pinning: $core_plan"
[ -z "$service_threads" ] ||
  echo "threads of the service in the no-database cases: $service_threads (I/O threads asked for: $io_threads)"
[ -z "$statement_check" ] || echo "statement check: $statement_check"
if [ "${#rows[@]}" -gt 0 ]; then
  echo "medians over the rounds; ratio_range: the lowest and highest ratio of a round"
  # shellcheck disable=SC2059  # the table's format, shared by its header and rows
  printf "$row_format\n" case conns service_rps baseline_rps ratio ratio_range target \
    svc_p99_ms base_p99_ms svc_cpu_us base_cpu_us svc_db_us base_db_us wrk_cpu_us
  printf '%s\n' "${rows[@]}"
  echo "baselines: get/set = bench/db_baseline.cpp on the service's cpus; preflight/refusal = nginx;" \
    "tls_get = nginx ending TLS in front of the plain service; tls_refusal/tls_connect = nginx over TLS"
fi
if [ "${#pool_rows[@]}" -gt 0 ]; then
  echo
  echo "database cases with MariaDB's thread_handling = pool-of-threads" \
    "(thread_pool_size = its core count); statement check: $pool_statement_check"
  # shellcheck disable=SC2059  # the table's format, shared by its header and rows
  printf "$row_format\n" case conns service_rps baseline_rps ratio ratio_range target \
    svc_p99_ms base_p99_ms svc_cpu_us base_cpu_us svc_db_us base_db_us wrk_cpu_us
  printf '%s\n' "${pool_rows[@]}"
fi
for line in "${memory_lines[@]}"; do echo "memory, $line"; done
if [ -n "$token_row" ]; then
  echo
  echo "token: the service's CPU time per get, ES256 tokens against HS256 tokens (medians over the" \
    "rounds; ratio = es256_cpu_us / hs256_cpu_us)"
  printf '%-10s %5s %10s %10s %7s %11s %6s %10s %10s\n' case conns hs_cpu_us es_cpu_us ratio \
    ratio_range target hs_rps es_rps
  echo "$token_row"
fi
