#!/usr/bin/env bash
# The service's cost per request, counted rather than timed: instructions (user and kernel),
# system calls and context switches of the service process, from `perf stat -p` over a wrk run,
# divided by the requests wrk counted. Counts hardly move when other work shares the machine,
# so this is the figure to compare before and after a change; throughput is bench/run.sh's job.
#
# Cases: get and set (16 connections), preflight and refusal (16 connections). The service runs
# one I/O thread on one core, wrk and MariaDB on others. With BENCH_STRACE=1 each case is also
# run under `strace -c -f` for a table of which system calls make up the count.
#
# Environment: BENCH_SECONDS (per case, default 3), BENCH_NO_BUILD=1, BENCH_STRACE=1.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${BENCH_SECONDS:-3}
run=$root/build/cost-run
db_dir=$root/build/bench-mariadb
kvstore=$root/build/src/cmd/kvstore
database=kvstore_cost
users=1000
conns=16

say() { echo "cost: $*" >&2; }
die() { say "$*"; exit 1; }

[ "${BENCH_NO_BUILD:-0}" = 1 ] || scripts/build.sh release >/dev/null
[ -x "$kvstore" ] || die "$kvstore is missing; build the release tree (scripts/build.sh release)"
for tool in wrk perf taskset curl openssl; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh)"
done
perf stat -e instructions true >/dev/null 2>&1 || die "perf cannot count instructions here"
cores=$(nproc)
[ "$cores" -ge 3 ] || die "needs three cores (service, wrk, MariaDB)"
service_cpu=0
wrk_cpus=1
db_cpus="2-$((cores - 1))"

service_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  scripts/mariadb.sh stop "$db_dir" || true
}
trap cleanup EXIT
rm -rf "$run"
mkdir -p "$run"

field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

scripts/mariadb.sh stop "$db_dir"
db_port=$(taskset -c "$db_cpus" scripts/mariadb.sh start "$db_dir" strict)
(umask 077 && printf '[client]\nhost=127.0.0.1\nport=%s\nuser=kvstore\npassword=%s\n' \
  "$db_port" "$(cat "$db_dir/password")" >"$run/client.cnf")
mariadb --defaults-file="$run/client.cnf" -e \
  "SET GLOBAL general_log = 0; DROP DATABASE IF EXISTS $database; CREATE DATABASE $database"

port=$(free_port)
url=http://127.0.0.1:$port
(
  umask 077
  cat >"$run/config.toml" <<TOML
debug = false

[server]
listen = "127.0.0.1:$port"

[mysql]
host = "127.0.0.1"
port = $db_port
user = "kvstore"
password = "$(cat "$db_dir/password")"
database = "$database"
max_conn = $conns
max_idle_conn = $conns

[crypto]
jwt_secret = "$(openssl rand -hex 32)"
aes_key = "$(openssl rand -hex 16)"
TOML
)
/usr/bin/python3 bench/workload.py -c "$run/config.toml" --users "$users" --tokens "$run/tokens" \
  >/dev/null

taskset -c "$service_cpu" "$kvstore" -c "$run/config.toml" >/dev/null 2>>"$run/kvstore.log" &
service_pid=$!
for i in $(seq 100); do
  curl -s -o /dev/null "$url/" && break
  kill -0 "$service_pid" 2>/dev/null || die "the service did not start: $(tail -n 5 "$run/kvstore.log")"
  sleep 0.1
done

wrk_run() {  # case seconds
  BENCH_WRK_DIR=$root/bench/wrk BENCH_WRK_THREADS=$conns BENCH_TOKENS=$run/tokens \
    BENCH_VALUE_A=value-a-0123456789 BENCH_VALUE_B=value-b-0123456789 \
    taskset -c "$wrk_cpus" wrk -t"$conns" -c"$conns" -d"${2}s" --timeout 10s \
    -s "$root/bench/wrk/$1.lua" "$url" | grep '^requests='
}

printf '%-10s %10s %12s %12s %10s %10s\n' case requests instr_user instr_kernel syscalls ctx_sw
for case_name in get set preflight refusal; do
  # Every user's row exists and every pooled connection is open before counting.
  wrk_run set 1 >/dev/null
  perf stat -x, -e instructions:u,instructions:k,raw_syscalls:sys_enter,context-switches \
    -p "$service_pid" -o "$run/$case_name.perf" &
  perf_pid=$!
  sleep 0.2
  out=$(wrk_run "$case_name" "$seconds")
  kill -INT "$perf_pid"
  wait "$perf_pid" || true
  n=$(field requests "$out")
  [ "$(field errors "$out")" = 0 ] && [ "$(field bad "$out")" = 0 ] || say "$case_name: $out"
  count() { awk -F, -v e="$1" -v n="$n" -v f="$2" '$3 == e { printf f, $1 / n }' "$run/$case_name.perf"; }
  printf '%-10s %10s %12s %12s %10s %10s\n' "$case_name" "$n" "$(count instructions:u %.0f)" \
    "$(count instructions:k %.0f)" "$(count raw_syscalls:sys_enter %.2f)" \
    "$(count context-switches %.2f)"
  if [ "${BENCH_STRACE:-0}" = 1 ]; then
    strace -c -f -p "$service_pid" -o "$run/$case_name.strace" &
    strace_pid=$!
    sleep 0.5
    out=$(wrk_run "$case_name" "$seconds")
    kill -INT "$strace_pid"
    wait "$strace_pid" || true
    say "$case_name under strace: $(field requests "$out") requests"
    sed -n '1,25p' "$run/$case_name.strace" >&2
  fi
done
echo "per request; service on cpu $service_cpu (one I/O thread), wrk on $wrk_cpus, MariaDB on $db_cpus, $conns connections"
