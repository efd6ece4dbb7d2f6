#!/usr/bin/env bash
# Where MariaDB's time goes per request when the service drives it, next to bench/db_baseline
# sending the same statements over as many connections: counts per request, side by side.
#
#   db_us          MariaDB's CPU time (user + system, all its threads, /proc/<pid>/stat)
#   db_sleeps      voluntary context switches of MariaDB's threads (/proc/<pid>/task/*/sched):
#                  each is a thread going to sleep, to be woken once more
#   db_preempt     involuntary context switches of MariaDB's threads
#   db_threads     MariaDB threads that did at least 1% of those sleeps: the database
#                  connections the side keeps busy
#   running        Threads_running sampled every 0.1 s, the sampler's own connection not counted
#   cpu_csw, cpu_migr, cpu_wakeups, cpu_syscalls
#                  context switches, migrations, sched_wakeup events and system calls on
#                  MariaDB's cores, whatever ran there (perf stat -a -C)
#   client_us      CPU time of the client side: the service (/proc), or db_baseline (getrusage)
#
# Then, unless BENCH_PROFILE=0, one more run of each side under `perf record -a -C` on MariaDB's
# cores, and the symbols that take the most time there, in microseconds per request.
#
# Cores are split as bench/run.sh splits them for the database cases. BENCH_THREAD_POOL=1 runs
# MariaDB with thread_handling = pool-of-threads.
#
# Environment: BENCH_SECONDS (per run, default 5), BENCH_ROUNDS (default 2),
# BENCH_CONNECTIONS (default 16), BENCH_CASES (default "get set"), BENCH_PROFILE (default 1),
# BENCH_THREAD_POOL (default 0), BENCH_NO_BUILD=1.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
root=$PWD

seconds=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-2}
conns=${BENCH_CONNECTIONS:-16}
profile=${BENCH_PROFILE:-1}
run=$root/build/profile-run
db_dir=$root/build/bench-mariadb
kvstore=$root/build/src/cmd/kvstore
baseline=$root/build/bench/kvstore_db_baseline
database=kvstore_profile
bench_name=db_profile
# shellcheck source=bench/lib.sh
. bench/lib.sh

read -ra cases <<<"${BENCH_CASES:-get set}"
for c in "${cases[@]}"; do
  [[ $c == get || $c == set ]] || die "unknown case $c in BENCH_CASES (get set)"
done
need_release_tree "$kvstore" "$baseline"
need_tools wrk perf taskset curl openssl
split_db_cores
say "MariaDB on cpus $db_cpus, service or baseline on $app_cpus, wrk on $db_wrk_cpus;" \
  "$rounds rounds of ${seconds}s per side, $conns connections"

service_pid=""
sampler_pid=""
cleanup() {
  stop_pid "$sampler_pid"
  stop_service
  scripts/mariadb.sh stop "$db_dir" || true
}
trap cleanup EXIT
rm -rf "$run"
mkdir -p "$run"

start_mariadb "$db_cpus" "${BENCH_THREAD_POOL:-0}"
db_pid=$(cat "$db_dir/mysqld.pid")
write_config "$conns"
mapfile -t stored < <(/usr/bin/python3 bench/workload.py -c "$run/config.toml" --users "$users" \
  --tokens "$run/tokens" "$value_a" "$value_b")
stored_a=${stored[0]}
stored_b=${stored[1]}
start_service "$app_cpus"
run_baseline set 1 --requests "$users" --value-a "$stored_b" >/dev/null
clock_ticks=$(getconf CLK_TCK)

cpu_ticks() {  # pid
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}
# "tid voluntary involuntary" for every thread of MariaDB.
db_switches() {
  local f
  for f in /proc/"$db_pid"/task/*/sched; do
    awk -v tid="$(basename "$(dirname "$f")")" '
      $1 == "nr_voluntary_switches" { v = $3 }
      $1 == "nr_involuntary_switches" { i = $3 }
      END { print tid, v, i }' "$f" 2>/dev/null || true
  done
}

# One side's run: its result line with the counts of the header above added.
measure() {  # service|baseline case
  local side=$1 case_name=$2 out n db_before client_before switches_before perf_pid
  switches_before=$(db_switches)
  db_before=$(cpu_ticks "$db_pid")
  [ "$side" = baseline ] || client_before=$(cpu_ticks "$service_pid")
  perf stat -x, -a -C "$db_cpus" -o "$run/stat" \
    -e context-switches,cpu-migrations,sched:sched_wakeup,raw_syscalls:sys_enter &
  perf_pid=$!
  # One connection for the whole run: the sleep between samples happens in the server.
  for _ in $(seq $((seconds * 10))); do
    echo "SHOW GLOBAL STATUS LIKE 'Threads_running'; DO SLEEP(0.1);"
  done | mariadb --defaults-file="$run/client.cnf" --batch --skip-column-names >"$run/running" &
  sampler_pid=$!
  sleep 0.2
  if [ "$side" = service ]; then
    out=$(wrk_case "$case_name" "$conns" "$conns" "$seconds" "$db_wrk_cpus" "$service_url")
    out="$out client_ticks=$(($(cpu_ticks "$service_pid") - client_before))"
  else
    out=$(run_baseline "$case_name" "$conns")
  fi
  local db_ticks=$(($(cpu_ticks "$db_pid") - db_before))
  kill -INT "$perf_pid"
  wait "$perf_pid" || true
  stop_pid "$sampler_pid"
  sampler_pid=""
  n=$(field requests "$out")
  [ "$(failures "$out")" = 0 ] || say "$side $case_name: $out"
  local client
  if [ "$side" = service ]; then
    client=$(awk -v t="$(field client_ticks "$out")" -v hz="$clock_ticks" -v n="$n" \
      'BEGIN { printf "%.1f", t * 1e6 / hz / n }')
  else
    client=$(field cpu_us "$out")
  fi
  local sw
  sw=$(awk -v n="$n" 'NR == FNR { v0[$1] = $2; i0[$1] = $3; next }
    { dv[$1] = $2 - v0[$1]; di[$1] = $3 - i0[$1]; tv += dv[$1]; ti += di[$1] }
    END {
      for (t in dv) if (tv > 0 && dv[t] >= tv / 100) busy++
      printf "db_sleeps=%.2f db_preempt=%.2f db_threads=%d", tv / n, ti / n, busy
    }' <(echo "$switches_before") <(db_switches))
  local running
  running=$(awk '$1 == "Threads_running" { s += $2 - 1; k++ } END { printf "%.1f", k ? s / k : 0 }' \
    "$run/running")
  local cpu
  cpu=$(awk -F, -v n="$n" '
    $3 == "context-switches" { c = $1 } $3 == "cpu-migrations" { m = $1 }
    $3 == "sched:sched_wakeup" { w = $1 } $3 == "raw_syscalls:sys_enter" { s = $1 }
    END { printf "cpu_csw=%.2f cpu_migr=%.3f cpu_wakeups=%.2f cpu_syscalls=%.2f", c / n, m / n, w / n, s / n }' \
    "$run/stat")
  echo "rps=$(field rps "$out") p99_ms=$(field p99_ms "$out") client_us=$client" \
    "db_us=$(awk -v t="$db_ticks" -v hz="$clock_ticks" -v n="$n" 'BEGIN { printf "%.1f", t * 1e6 / hz / n }')" \
    "$sw running=$running $cpu"
}

# The median of one field over the lines of a file.
column_median() {  # field file
  local values=() line
  while read -r line; do values+=("$(field "$1" "$line")"); done <"$2"
  summary median %s "${values[@]}"
}
columns=(rps p99_ms client_us db_us db_sleeps db_preempt db_threads running cpu_csw cpu_migr
  cpu_wakeups cpu_syscalls)

for case_name in "${cases[@]}"; do
  # Every pooled connection is open before counting.
  wrk_case "$case_name" "$conns" "$conns" 1 "$db_wrk_cpus" "$service_url" >/dev/null
  : >"$run/service.$case_name"
  : >"$run/baseline.$case_name"
  for round in $(seq "$rounds"); do
    for side in $([ $((round % 2)) = 1 ] && echo service baseline || echo baseline service); do
      line=$(measure "$side" "$case_name")
      say "$case_name round $round $side: $line"
      echo "$line" >>"$run/$side.$case_name"
    done
  done
  {
    printf '%-14s %12s %12s\n' "$case_name $conns" service baseline
    for col in "${columns[@]}"; do
      printf '%-14s %12s %12s\n' "$col" \
        "$(column_median "$col" "$run/service.$case_name")" \
        "$(column_median "$col" "$run/baseline.$case_name")"
    done
  } >>"$run/table"
  echo >>"$run/table"

  [ "$profile" = 1 ] || continue
  for side in service baseline; do
    perf record -q -a -C "$db_cpus" -e cpu-clock -F 4999 -o "$run/$side.$case_name.data" \
      2>/dev/null &
    perf_pid=$!
    sleep 0.2
    if [ "$side" = service ]; then
      out=$(wrk_case "$case_name" "$conns" "$conns" "$seconds" "$db_wrk_cpus" "$service_url")
    else
      out=$(run_baseline "$case_name" "$conns")
    fi
    kill -INT "$perf_pid"
    wait "$perf_pid" || true
    # Samples at 4999 Hz per symbol, as microseconds per request; idle time left out.
    perf report -q -i "$run/$side.$case_name.data" --sort comm,dso,sym -F overhead,sample,comm,dso,sym \
      --percent-limit 0 2>/dev/null |
      awk -v n="$(field requests "$out")" '$2 > 0 && $3 != "swapper" {
        us = $2 * 1e6 / 4999 / n
        if ($3 != "mariadbd") { other += us; next }
        $1 = ""; $2 = ""; $3 = ""; sub(/^ +/, ""); sym[$0] += us
      }
      END {
        for (s in sym) printf "%.2f\t%s\n", sym[s], s
        printf "%.2f\t(other processes)\n", other
      }' \
      >"$run/$side.$case_name.symbols"
  done
  {
    echo "$case_name $conns: time on MariaDB's cores per request (us): service, baseline, difference"
    join -t $'\t' -a 1 -a 2 -e 0 -o 0,1.1,2.1 -1 2 -2 2 \
      <(sort -t $'\t' -k 2 "$run/service.$case_name.symbols") \
      <(sort -t $'\t' -k 2 "$run/baseline.$case_name.symbols") |
      awk -F'\t' '{ printf "%8.2f %8.2f %8.2f  %s\n", $2, $3, $2 - $3, $1 }' | sort -k3 -g -r |
      awk 'NR <= 25'
    awk -F'\t' '{ s += $1 } END { printf "%8.2f", s }' "$run/service.$case_name.symbols"
    awk -F'\t' '{ s += $1 } END { printf " %8.2f  total\n\n", s }' "$run/baseline.$case_name.symbols"
  } >>"$run/table"
done

echo
echo "kvstore db_profile: medians over $rounds rounds, per request; MariaDB on cpus $db_cpus," \
  "client side on $app_cpus, wrk on $db_wrk_cpus; thread_handling:" \
  "$([ "${BENCH_THREAD_POOL:-0}" = 1 ] && echo pool-of-threads || echo one-thread-per-connection)"
cat "$run/table"
