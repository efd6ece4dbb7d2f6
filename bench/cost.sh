#!/usr/bin/env bash
# The service's cost per request, counted rather than timed: instructions (user and kernel),
# system calls and context switches of the service process, from `perf stat -p` over a wrk run,
# divided by the requests wrk counted. Counts hardly move when other work shares the machine,
# so this is the figure to compare before and after a change; throughput is bench/run.sh's job.
#
# Cases: get and set (16 connections), preflight and refusal (16 connections). The service runs
# one I/O thread on one core, wrk and MariaDB on others; nginx, with one worker on the same core,
# is counted the same way for preflight and refusal. With BENCH_STRACE=1 each case is also
# run under `strace -c -f` for a table of which system calls make up the count.
#
# Where perf cannot count instructions (no hardware counters, as on many virtual machines), the
# system calls, failed receives and context switches still come from perf's software events, and
# the user instructions from a second pass of every case with the server under callgrind; the
# kernel's instructions and the cycles are then not known ("-").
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
bench_name=cost
conns=16
# shellcheck source=bench/lib.sh
. bench/lib.sh

need_release_tree "$kvstore"
need_tools wrk perf taskset curl openssl nginx pgrep
perf stat -e raw_syscalls:sys_enter true >/dev/null 2>&1 || die "perf cannot count system calls here"
# perf prints "<not supported>" and succeeds where the hardware has no counters for it.
hardware=1
perf stat -x, -e instructions:u true 2>&1 | grep -q '^[0-9]' || hardware=0
if [ "$hardware" = 0 ]; then
  need_tools valgrind callgrind_control
  say "no hardware counters: user instructions from callgrind, kernel instructions and cycles not counted"
fi
cores=$(nproc)
[ "$cores" -ge 3 ] || die "needs three cores (service, wrk, MariaDB)"
service_cpu=0
wrk_cpus=1
db_cpus="2-$((cores - 1))"

service_pid=""
nginx_pid=""
cleanup() {
  stop_pid "$nginx_pid"
  stop_service
  scripts/mariadb.sh stop "$db_dir" || true
}
trap cleanup EXIT
rm -rf "$run"
mkdir -p "$run"

start_mariadb "$db_cpus"
write_config "$conns"
/usr/bin/python3 bench/workload.py -c "$run/config.toml" --users "$users" --tokens "$run/tokens" \
  >/dev/null
start_service "$service_cpu"

wrk_run() {  # case seconds [url]
  wrk_case "$1" "$conns" "$conns" "$2" "$wrk_cpus" "${3:-$service_url}"
}

# A wrk run of `case` against `url`, its result line; a run with failures is told.
counted_run() {  # label case url
  local out
  out=$(wrk_run "$2" "$seconds" "$3")
  if [ "$(field errors "$out")" != 0 ] || [ "$(field bad "$out")" != 0 ]; then
    say "$1: $out"
  fi
  echo "$out"
}

# The rows, printed once every pass is done: label, then its counts per request.
rows=()
declare -A user_instructions=()
declare -A dumps=()
header=(case requests instr_user instr_kernel cycles_user cycles_kernel syscalls recv_failed ctx_sw)
row_format='%-16s %10s %12s %12s %12s %12s %10s %12s %10s\n'

# One row: the counts of process `pid` over a wrk run of `case` against `url`, per request.
measure() {  # label case pid url
  local label=$1 case_name=$2 pid=$3 url=$4 out n perf_pid events
  events=raw_syscalls:sys_enter,context-switches
  [ "$hardware" = 0 ] || events=instructions:u,instructions:k,cycles:u,cycles:k,$events
  # Receives that found nothing to read: each one a system call spent on a socket not yet ready.
  perf stat -x, -e "$events" -e syscalls:sys_exit_recvfrom --filter 'ret < 0' \
    -p "$pid" -o "$run/$label.perf" &
  perf_pid=$!
  sleep 0.2
  out=$(counted_run "$label" "$case_name" "$url")
  kill -INT "$perf_pid"
  wait "$perf_pid" || true
  n=$(field requests "$out")
  count() { awk -F, -v e="$1" -v n="$n" -v f="$2" '$3 == e { c = $1 / n } END { if (c == "") print "-"; else printf f, c }' "$run/$label.perf"; }
  rows+=("$label" "$n" "$(count instructions:u %.0f)" "$(count instructions:k %.0f)" \
    "$(count cycles:u %.0f)" "$(count cycles:k %.0f)" "$(count raw_syscalls:sys_enter %.2f)" \
    "$(count syscalls:sys_exit_recvfrom %.2f)" "$(count context-switches %.2f)")
  if [ "${BENCH_STRACE:-0}" = 1 ]; then
    strace -c -f -p "$pid" -o "$run/$label.strace" &
    local strace_pid=$!
    sleep 0.5
    out=$(wrk_run "$case_name" "$seconds" "$url")
    kill -INT "$strace_pid"
    wait "$strace_pid" || true
    say "$label under strace: $(field requests "$out") requests"
    sed -n '1,25p' "$run/$label.strace" >&2
  fi
}

# The user instructions per request of process `pid` over a wrk run of each case given, the
# process running under callgrind (`callgrind_control` zeroes its counts before the run and dumps
# them after), into user_instructions[label].
callgrind_cases() {  # prefix pid url case...
  local prefix=$1 pid=$2 url=$3 case_name out n dump
  shift 3
  for case_name; do
    [ -n "$prefix" ] || wrk_run set 1 >/dev/null
    callgrind_control -z "$pid" >/dev/null
    out=$(counted_run "$prefix$case_name" "$case_name" "$url")
    callgrind_control -d "$prefix$case_name" "$pid" >/dev/null
    n=$(field requests "$out")
    # Callgrind numbers a process's dumps from 1.
    dumps[$pid]=$((${dumps[$pid]:-0} + 1))
    dump=$run/callgrind.out.$pid.${dumps[$pid]}
    user_instructions[$prefix$case_name]=$(awk -v n="$n" '/^(summary|totals):/ { printf "%.0f", $2 / n; exit }' "$dump")
  done
}

for case_name in get set preflight refusal; do
  # Every user's row exists and every pooled connection is open before counting.
  wrk_run set 1 >/dev/null
  measure "$case_name" "$case_name" "$service_pid" "$service_url"
done

# nginx answering the same bytes with one worker on the service's core, counted the same way.
start_nginx 1 "$service_cpu"
nginx_worker=$(pgrep -P "$nginx_pid" | head -n 1)
for case_name in preflight refusal; do
  measure "nginx-$case_name" "$case_name" "$nginx_worker" "$nginx_url"
done

if [ "$hardware" = 0 ]; then
  stop_pid "$nginx_pid"
  nginx_pid=""
  stop_service
  taskset -c "$service_cpu" valgrind --tool=callgrind --callgrind-out-file="$run/callgrind.out.%p" \
    "$kvstore" -c "$run/config.toml" >/dev/null 2>>"$run/kvstore.log" &
  service_pid=$!
  for _ in $(seq 300); do
    curl -s -o /dev/null "$service_url/" && break
    sleep 0.2
  done
  callgrind_cases "" "$service_pid" "$service_url" get set preflight refusal
  stop_service
  # The same nginx again as one process answering itself: callgrind_control reaches only the
  # process valgrind started, not a worker forked from it.
  sed 's/^master_process on;/master_process off;/' "$run/nginx/nginx.conf" >"$run/nginx/single.conf"
  taskset -c "$service_cpu" valgrind --tool=callgrind --callgrind-out-file="$run/callgrind.out.%p" \
    nginx -c "$run/nginx/single.conf" -p "$run/nginx" 2>>"$run/nginx/stderr" &
  nginx_pid=$!
  for _ in $(seq 300); do
    curl -s -o /dev/null "$nginx_url/" && break
    sleep 0.2
  done
  callgrind_cases "nginx-" "$nginx_pid" "$nginx_url" preflight refusal
fi

# shellcheck disable=SC2059  # the format is ours
printf "$row_format" "${header[@]}"
for ((i = 0; i < ${#rows[@]}; i += ${#header[@]})); do
  row=("${rows[@]:i:${#header[@]}}")
  [ "$hardware" = 1 ] || row[2]=${user_instructions[${row[0]}]:--}
  # shellcheck disable=SC2059
  printf "$row_format" "${row[@]}"
done
echo "per request; service (one I/O thread) or nginx (one worker) on cpu $service_cpu, wrk on $wrk_cpus, MariaDB on $db_cpus, $conns connections"
