#!/usr/bin/env bash
# A private MariaDB Galera cluster on the loopback, for tests and benchmarks of several service
# instances, kept entirely inside one directory.
#
#   scripts/cluster.sh start DIR [N]    N nodes (default 3); prints each node's client port, one a
#                                       line, node 1 first
#   scripts/cluster.sh start-node DIR I (re)starts node I into the running cluster and waits until
#                                       it has caught up (IST, or SST when it is too far behind)
#   scripts/cluster.sh balancer DIR     starts HAProxy in front of the nodes (TCP mode, each node's
#                                       client port checked every second); prints its port
#   scripts/cluster.sh stop DIR         stops the balancer and the nodes
#
# Each node is a directory DIR/nodeI made like scripts/mariadb.sh makes one (same server
# defaults, strict SQL mode, the user `kvstore` with the password in DIR/password and the
# database `kvstore`), with its own client, group-communication, IST and SST ports, chosen free
# at the first start and kept in DIR/nodeI/ports. State transfer is by mariabackup. The first
# start bootstraps node 1 and lets the others join one after another; a later start of a stopped
# cluster bootstraps the node that stopped last (node 1 after `stop`). start waits, at most KVSTORE_CLUSTER_TIMEOUT
# seconds (default 300), until every node reports wsrep_cluster_size = N and Synced. Server
# logs are DIR/nodeI/mysqld.log.
set -euo pipefail
. "$(dirname "$0")/mariadb-lib.sh"

usage() {
  echo "usage: $0 start DIR [N] | start-node DIR I | balancer DIR | stop DIR" >&2
  exit 2
}

[ $# -ge 2 ] || usage
cmd=$1
mkdir -p "$2"
dir=$(cd "$2" && pwd)
timeout=${KVSTORE_CLUSTER_TIMEOUT:-300}
strict="STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_AUTO_CREATE_USER,NO_ENGINE_SUBSTITUTION"

fail() {
  echo "$0: $*" >&2
  exit 1
}

nodes() {
  cat "$dir/size" 2>/dev/null || fail "no cluster in $dir"
}

# "client gcomm ist sst" of node I.
node_ports() {
  cat "$dir/node$1/ports"
}

# Four free ports for every node that has none yet, none of them used twice.
choose_ports() {
  local n=$1 i taken=() p ports
  for i in $(seq 1 "$n"); do
    [ -s "$dir/node$i/ports" ] && taken+=($(node_ports "$i"))
  done
  for i in $(seq 1 "$n"); do
    mkdir -p "$dir/node$i/data"
    [ -s "$dir/node$i/ports" ] && continue
    ports=()
    for _ in 1 2 3 4; do
      p=$(mdb_free_port "${taken[@]}")
      taken+=("$p")
      ports+=("$p")
    done
    echo "${ports[*]}" >"$dir/node$i/ports"
  done
}

write_node_cnf() {
  local i=$1 node members="" j client gcomm ist sst
  node=$dir/node$i
  for j in $(seq 1 "$n_nodes"); do
    members+="${members:+,}127.0.0.1:$(node_ports "$j" | cut -d' ' -f2)"
  done
  read -r client gcomm ist sst < <(node_ports "$i")
  mdb_write_cnf "$node" <<CNF
port=$client
sql-mode=$strict
binlog_format=ROW
default_storage_engine=InnoDB
innodb_autoinc_lock_mode=2
innodb_buffer_pool_size=64M
wsrep_on=ON
wsrep_provider=/usr/lib/galera/libgalera_smm.so
wsrep_cluster_name=kvstore
wsrep_cluster_address=gcomm://$members
wsrep_node_name=node$i
wsrep_node_address=127.0.0.1:$gcomm
wsrep_provider_options="gmcast.listen_addr=tcp://127.0.0.1:$gcomm;ist.recv_addr=127.0.0.1:$ist;gcache.size=64M"
wsrep_sst_receive_address=127.0.0.1:$sst
wsrep_sst_method=mariabackup
wsrep_sst_auth=root:
# Writes from the other nodes are applied in parallel; with one applier a node falls behind
# under write load and flow control stalls every node's commits.
wsrep_slave_threads=4
CNF
}

status_of() {
  mdb_as_root "$dir/node$1" -N -B -e \
    "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME IN
     ('wsrep_cluster_size', 'wsrep_local_state_comment') ORDER BY VARIABLE_NAME" 2>/dev/null |
    tr '\n' ' '
}

# Waits until node I answers, sees SIZE nodes and is Synced.
wait_synced() {
  local i=$1 size=$2 deadline=$((SECONDS + timeout))
  while [ "$(status_of "$i")" != "$size Synced " ]; do
    if ! kill -0 "$(cat "$dir/node$i/launched.pid")" 2>/dev/null; then
      fail "node $i exited, see $dir/node$i/mysqld.log"
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      fail "node $i did not reach cluster size $size and Synced within ${timeout}s" \
        "(now: $(status_of "$i")), see $dir/node$i/mysqld.log"
    fi
    sleep 0.5
  done
}

running_count() {
  local i k=0
  for i in $(seq 1 "$n_nodes"); do
    if mdb_running "$dir/node$i" || kill -0 "$(cat "$dir/node$i/launched.pid" 2>/dev/null)" \
      2>/dev/null; then
      k=$((k + 1))
    fi
  done
  echo "$k"
}

start_node() {
  local i=$1 bootstrap=${2:-} node
  node=$dir/node$i
  mdb_running "$node" && return 0
  write_node_cnf "$i"
  rm -f "$node/mysqld.sock" "$node/mysqld.pid"
  mariadbd --defaults-file="$node/my.cnf" "${mdb_run_as[@]}" $bootstrap \
    >>"$node/script.log" 2>&1 </dev/null &
  echo $! >"$node/launched.pid"
}

# The node a stopped cluster restarts from: the one whose state file allows it (it stopped
# last). When none does (every node was killed), node 1 is made to: what only the others had
# committed after it is lost, which a cluster for tests and benchmarks can afford.
bootstrap_node() {
  local i
  for i in $(seq 1 "$n_nodes"); do
    if grep -qs '^safe_to_bootstrap: 1' "$dir/node$i/data/grastate.dat"; then
      echo "$i"
      return
    fi
  done
  if [ -f "$dir/node1/data/grastate.dat" ]; then
    sed -i 's/^safe_to_bootstrap: 0/safe_to_bootstrap: 1/' "$dir/node1/data/grastate.dat"
  fi
  echo 1
}

print_ports() {
  local i
  for i in $(seq 1 "$n_nodes"); do
    node_ports "$i" | cut -d' ' -f1
  done
}

# HAProxy sends each new connection to the node with the fewest, skipping nodes whose client
# port does not answer.
start_balancer() {
  local i port
  if [ -f "$dir/haproxy.pid" ] && kill -0 "$(cat "$dir/haproxy.pid")" 2>/dev/null; then
    cat "$dir/haproxy.port"
    return
  fi
  [ -s "$dir/haproxy.port" ] || mdb_free_port $(cat "$dir"/node*/ports) >"$dir/haproxy.port"
  port=$(cat "$dir/haproxy.port")
  {
    printf 'defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 1h\n  timeout server 1h\n'
    printf 'listen mysql\n  bind 127.0.0.1:%s\n  balance leastconn\n' "$port"
    for i in $(seq 1 "$n_nodes"); do
      printf '  server node%s 127.0.0.1:%s check inter 1s\n' "$i" "$(node_ports "$i" | cut -d' ' -f1)"
    done
  } >"$dir/haproxy.cfg"
  haproxy -q -D -f "$dir/haproxy.cfg" -p "$dir/haproxy.pid" ||
    fail "haproxy did not start (see $dir/haproxy.cfg)"
  echo "$port"
}

case $cmd in
  start)
    [ $# -le 3 ] || usage
    n_nodes=${3:-$(cat "$dir/size" 2>/dev/null || echo 3)}
    [ "$n_nodes" -ge 1 ] 2>/dev/null || usage
    if [ -s "$dir/size" ] && [ "$(cat "$dir/size")" != "$n_nodes" ]; then
      fail "the cluster in $dir has $(cat "$dir/size") nodes, not $n_nodes"
    fi
    echo "$n_nodes" >"$dir/size"
    choose_ports "$n_nodes"
    any_running=""
    for i in $(seq 1 "$n_nodes"); do
      mdb_running "$dir/node$i" && any_running=$i
    done
    if [ -z "$any_running" ]; then
      first=$(bootstrap_node)
      write_node_cnf "$first"
      mdb_install "$dir/node$first"
      start_node "$first" --wsrep-new-cluster
      mdb_wait_answer "$dir/node$first" "$(cat "$dir/node$first/launched.pid")" "$timeout" ||
        fail "node $first did not start, see $dir/node$first/mysqld.log"
      mdb_create_user "$dir/node$first"
      cp "$dir/node$first/password" "$dir/password"
    fi
    # One joiner at a time: a donor serves one state transfer at once.
    for i in $(seq 1 "$n_nodes"); do
      if ! mdb_running "$dir/node$i"; then
        start_node "$i"
        wait_synced "$i" "$(running_count)"
      fi
    done
    for i in $(seq 1 "$n_nodes"); do
      wait_synced "$i" "$n_nodes"
    done
    for i in $(seq 1 "$n_nodes"); do
      [ -s "$dir/node$i/password" ] || cp "$dir/password" "$dir/node$i/password"
    done
    print_ports
    ;;
  start-node)
    [ $# -eq 3 ] || usage
    n_nodes=$(nodes)
    [ "$3" -ge 1 ] && [ "$3" -le "$n_nodes" ] || usage
    start_node "$3"
    wait_synced "$3" "$(running_count)"
    node_ports "$3" | cut -d' ' -f1
    ;;
  balancer)
    [ $# -eq 2 ] || usage
    n_nodes=$(nodes)
    start_balancer
    ;;
  stop)
    [ $# -eq 2 ] || usage
    [ -s "$dir/size" ] || exit 0
    n_nodes=$(nodes)
    if [ -f "$dir/haproxy.pid" ] && kill -0 "$(cat "$dir/haproxy.pid")" 2>/dev/null; then
      kill "$(cat "$dir/haproxy.pid")"
    fi
    # Node 1 last, so that it may bootstrap the next start.
    for i in $(seq "$n_nodes" -1 1); do
      mdb_stop "$dir/node$i"
    done
    ;;
  *)
    usage
    ;;
esac
