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
# Some virtual machines count no hardware events; the system calls and context switches are
# software events and are counted everywhere.
events=raw_syscalls:sys_enter,context-switches
if perf stat -x, -e instructions true 2>&1 >/dev/null | grep -q '^[0-9]'; then
  events=instructions:u,instructions:k,cycles:u,cycles:k,$events
else
  say "perf counts no hardware events here: instructions and cycles are left out"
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

# One row: the counts of process `pid` over a wrk run of `case` against `url`, per request.
measure() {  # label case pid url
  local label=$1 case_name=$2 pid=$3 url=$4 out n perf_pid
  perf stat -x, -e "$events" -p "$pid" -o "$run/$label.perf" &
  perf_pid=$!
  sleep 0.2
  out=$(wrk_run "$case_name" "$seconds" "$url")
  kill -INT "$perf_pid"
  wait "$perf_pid" || true
  n=$(field requests "$out")
  if [ "$(field errors "$out")" != 0 ] || [ "$(field bad "$out")" != 0 ]; then
    say "$label: $out"
  fi
  count() {
    awk -F, -v e="$1" -v n="$n" -v f="$2" '$3 == e { printf f, $1 / n; found = 1 }
      END { if (!found) printf "-" }' "$run/$label.perf"
  }
  printf '%-16s %10s %12s %12s %12s %12s %10s %10s\n' "$label" "$n" \
    "$(count instructions:u %.0f)" "$(count instructions:k %.0f)" "$(count cycles:u %.0f)" \
    "$(count cycles:k %.0f)" "$(count raw_syscalls:sys_enter %.2f)" \
    "$(count context-switches %.2f)"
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

printf '%-16s %10s %12s %12s %12s %12s %10s %10s\n' case requests instr_user instr_kernel \
  cycles_user cycles_kernel syscalls ctx_sw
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
echo "per request; service (one I/O thread) or nginx (one worker) on cpu $service_cpu, wrk on $wrk_cpus, MariaDB on $db_cpus, $conns connections"
