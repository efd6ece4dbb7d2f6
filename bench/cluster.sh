#!/usr/bin/env bash
# Throughput of kvstore on a three-node Galera cluster (scripts/cluster.sh), printed as a table:
#
#   get, set   1 instance on node 1, against 3 instances on nodes 1 to 3 driven at once
#   causal     the same gets with [mysql] causal_reads = true (wsrep_sync_wait = 1 on every
#              connection) against the gets without it
#
# Each node and its instance share one group of cores, and each group's wrk its own cores, all
# pinned apart with taskset; the single-instance runs use the first group alone. Every instance
# serves its own third of the users, so sets through different nodes never touch one row. wrk
# scripts and the token workload are those of bench/run.sh (bench/wrk/, bench/workload.py).
# Nothing asserts a timing; everything started here is stopped on exit. About three minutes with
# the default 10 s per run, plus the cluster's start.
#
# Environment: BENCH_SECONDS (per run, default 10), BENCH_NO_BUILD=1 (use the built tree as is),
# BENCH_CONNECTIONS (per instance, default 16).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${BENCH_SECONDS:-10}
conns=${BENCH_CONNECTIONS:-16}
run=$root/build/bench-cluster-run
cluster_dir=$root/build/bench-cluster
kvstore=$root/build/src/cmd/kvstore
database=kvstore_bench
users=999
value_a=value-a-0123456789
value_b=value-b-0123456789

say() { echo "bench: $*" >&2; }
die() { say "$*"; exit 1; }

[ "${BENCH_NO_BUILD:-0}" = 1 ] || scripts/build.sh release >/dev/null
[ -x "$kvstore" ] || die "$kvstore is missing; build the release tree (scripts/build.sh release)"
for tool in wrk taskset curl openssl; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh)"
done

# --- cores -----------------------------------------------------------------------------------------
# Three groups, one per node: the node's mariadbd and its instance on `server` cores, its wrk on
# `load` cores. With fewer than six cores the groups share them all, and the figures then show
# contention rather than scale.
cores=$(nproc)
cpus() { if [ "$2" -le 1 ]; then echo "$1"; else echo "$1-$(($1 + $2 - 1))"; fi; }
group=$((cores / 3))
server_cpus=()
load_cpus=()
for g in 0 1 2; do
  if [ "$group" -ge 2 ]; then
    load_n=$((group / 3 > 0 ? group / 3 : 1))
    server_n=$((group - load_n))
    server_cpus+=("$(cpus $((g * group)) "$server_n")")
    load_cpus+=("$(cpus $((g * group + server_n)) "$load_n")")
  else
    server_cpus+=("0-$((cores - 1))")
    load_cpus+=("0-$((cores - 1))")
  fi
done
say "$cores cores; node/instance/wrk groups: ${server_cpus[*]} / ${load_cpus[*]}"

# --- cleanup ---------------------------------------------------------------------------------------
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  scripts/cluster.sh stop "$cluster_dir" || true
}
trap cleanup EXIT

rm -rf "$run"
mkdir -p "$run"
mapfile -t ports < <(scripts/cluster.sh start "$cluster_dir" 3)
password=$(cat "$cluster_dir/password")
for g in 0 1 2; do
  taskset -a -p -c "${server_cpus[$g]}" "$(cat "$cluster_dir/node$((g + 1))/mysqld.pid")" >/dev/null
done
mariadb --no-defaults -h 127.0.0.1 -P "${ports[0]}" -u kvstore -p"$password" \
  -e "DROP DATABASE IF EXISTS $database; CREATE DATABASE $database"

jwt_secret=$(openssl rand -hex 32)
aes_key=$(openssl rand -hex 16)
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

write_config() {  # file node causal_reads listen_port
  (
    umask 077
    cat >"$1" <<TOML
[server]
listen = "127.0.0.1:$4"

[mysql]
host = "127.0.0.1"
port = ${ports[$2]}
user = "kvstore"
password = "$password"
database = "$database"
max_conn = $conns
max_idle_conn = $conns
causal_reads = $3

[crypto]
jwt_secret = "$jwt_secret"
aes_key = "$aes_key"
TOML
  )
}

# Tokens for all users, then one file per instance with its third of them.
write_config "$run/tokens.toml" 0 false 1
/usr/bin/python3 bench/workload.py -c "$run/tokens.toml" --users "$users" --tokens "$run/tokens" \
  >/dev/null
split -n l/3 -d -a 1 "$run/tokens" "$run/tokens."

urls=()
start_instances() {  # count causal_reads
  local g port
  urls=()
  for g in $(seq 0 $(($1 - 1))); do
    port=$(free_port)
    write_config "$run/config.$g.toml" "$g" "$2" "$port"
    taskset -c "${server_cpus[$g]}" "$kvstore" -c "$run/config.$g.toml" >/dev/null \
      2>>"$run/kvstore.$g.log" &
    pids+=($!)
    urls+=("http://127.0.0.1:$port")
    for _ in $(seq 100); do
      curl -s -o /dev/null "${urls[$g]}/" && break
      sleep 0.1
    done
    curl -s -o /dev/null "${urls[$g]}/" || die "instance $g did not start, see $run/kvstore.$g.log"
  done
}
stop_instances() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  pids=()
}

# One wrk per instance, at once; prints the summed requests per second and the worst p99.
drive() {  # script instances
  local g outs=() total=0 p99=0 bad=0 line rps p
  for g in $(seq 0 $(($2 - 1))); do
    tokens=$run/tokens
    [ "$2" -gt 1 ] && tokens=$run/tokens.$g
    BENCH_WRK_DIR=$root/bench/wrk BENCH_WRK_THREADS=4 BENCH_TOKENS=$tokens \
      BENCH_VALUE_A=$value_a BENCH_VALUE_B=$value_b \
      taskset -c "${load_cpus[$g]}" wrk -t4 -c"$conns" -d"${seconds}s" --timeout 10s \
      -s "$root/bench/wrk/$1.lua" "${urls[$g]}" >"$run/wrk.$g.out" 2>&1 &
    outs+=($!)
  done
  wait "${outs[@]}"
  for g in $(seq 0 $(($2 - 1))); do
    line=$(grep '^requests=' "$run/wrk.$g.out") || die "wrk printed no result: $(cat "$run/wrk.$g.out")"
    rps=$(sed -E 's/.* rps=([0-9]+).*/\1/' <<<"$line")
    p=$(sed -E 's/.* p99_ms=([0-9.]+).*/\1/' <<<"$line")
    bad=$((bad + $(sed -E 's/.* errors=([0-9]+) bad=([0-9]+).*/\1+\2/' <<<"$line")))
    total=$((total + rps))
    p99=$(awk -v a="$p99" -v b="$p" 'BEGIN { print (b > a ? b : a) }')
  done
  echo "$total $p99 $bad"
}

# Two rounds with the configurations in turn; each figure is the better of its two runs, so that
# one disturbed run (a busy machine, a node's background work) does not decide it. A short
# unmeasured get run warms each configuration before it is measured.
declare -A result
better() {  # key "rps p99 bad"
  local old=${result[$1]:-0 0 0}
  if [ "${2%% *}" -gt "${old%% *}" ]; then
    result[$1]=$2
  fi
}
for round in 1 2; do
  for causal in false true; do
    for n in 1 3; do
      start_instances "$n" "$causal"
      if [ "$causal" = false ]; then
        say "round $round: set, $n instance(s)"
        better "set.$n.false" "$(drive set "$n")"
      fi
      seconds_measured=$seconds
      seconds=2
      drive get "$n" >/dev/null
      seconds=$seconds_measured
      say "round $round: get, $n instance(s), causal_reads = $causal"
      better "get.$n.$causal" "$(drive get "$n")"
      stop_instances
    done
  done
done

rps() { cut -d' ' -f1 <<<"${result[$1]}"; }
p99() { cut -d' ' -f2 <<<"${result[$1]}"; }
bad() { cut -d' ' -f3 <<<"${result[$1]}"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

echo
echo "kvstore on a 3-node Galera cluster: $cores cores, $conns connections per instance, ${seconds}s per run"
printf '%-28s %14s %10s %14s %10s %8s %6s\n' case "1 inst/1 node" "p99 ms" "3 inst/3 nodes" "p99 ms" "3 / 1" "bad"
for row in "set false" "get false" "get true"; do
  read -r script causal <<<"$row"
  label="$script"
  [ "$script" = get ] && label="get, causal_reads = $causal"
  printf '%-28s %14s %10s %14s %10s %8s %6s\n' "$label" \
    "$(rps "$script.1.$causal")" "$(p99 "$script.1.$causal")" \
    "$(rps "$script.3.$causal")" "$(p99 "$script.3.$causal")" \
    "$(ratio "$(rps "$script.3.$causal")" "$(rps "$script.1.$causal")")" \
    "$(($(bad "$script.1.$causal") + $(bad "$script.3.$causal")))"
done
printf '%-28s %14s %10s %14s\n' "get: causal / plain" \
  "$(ratio "$(rps get.1.true)" "$(rps get.1.false)")" "" \
  "$(ratio "$(rps get.3.true)" "$(rps get.3.false)")"
