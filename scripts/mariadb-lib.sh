# Shared parts of scripts/mariadb.sh and scripts/cluster.sh: one private mariadbd per directory,
# the server defaults of a packaged Debian install, and the login layout both hand out (user
# `kvstore` with a random password in DIR/password, shared by directories side by side under
# one parent, and the database `kvstore`). Sourced, not run.

# mariadbd refuses to run as root unless told to.
mdb_run_as=()
if [ "$(id -u)" = 0 ]; then
  mdb_run_as=(--user=root)
fi

# True while process PID runs. A killed server that its parent (often init, which may reap late)
# has not reaped yet is a zombie: gone, though kill -0 still finds it.
mdb_alive() {
  local pid=$1
  kill -0 "$pid" 2>/dev/null && [ "$(ps -o stat= -p "$pid" | cut -c1)" != Z ]
}

mdb_running() {
  local dir=$1
  [ -f "$dir/mysqld.pid" ] && mdb_alive "$(cat "$dir/mysqld.pid")"
}

mdb_as_root() {
  local dir=$1
  shift
  mariadb --no-defaults --protocol=socket --socket="$dir/mysqld.sock" -uroot "$@"
}

# A loopback TCP port nobody listens on now, outside the ports given as arguments. It lies
# below the kernel's range for outgoing connections, so that no connection made meanwhile can
# hold it when a server binds it later (a Galera node opens its state-transfer ports only when
# it joins).
mdb_free_port() {
  local port taken low
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  [ "$low" -gt 12000 ] || low=32768
  while :; do
    port=$((10000 + RANDOM % (low - 10000)))
    for taken in "$@"; do
      [ "$port" = "$taken" ] && continue 2
    done
    if ! ss -Htln "sport = :$port" | grep -q .; then
      echo "$port"
      return
    fi
  done
}

# DIR/my.cnf: the packaged defaults (with --no-defaults alone the server would fall back to
# latin1) and whatever lines the caller adds on standard input. Written at every start, so that
# a changed script reaches servers made by an older one.
mdb_write_cnf() {
  local dir=$1
  # Temporary tables too stay inside DIR, out of reach of whatever cleans the shared /tmp.
  mkdir -p "$dir/tmp"
  {
    cat <<CNF
[mysqld]
datadir=$dir/data
socket=$dir/mysqld.sock
pid-file=$dir/mysqld.pid
tmpdir=$dir/tmp
bind-address=127.0.0.1
character-set-server=utf8mb4
collation-server=utf8mb4_general_ci
log-error=$dir/mysqld.log
skip-name-resolve
CNF
    cat
  } >"$dir/my.cnf"
}

mdb_install() {
  local dir=$1
  [ -d "$dir/data/mysql" ] && return 0
  mariadb-install-db --defaults-file="$dir/my.cnf" "${mdb_run_as[@]}" \
    --auth-root-authentication-method=normal --skip-test-db >>"$dir/script.log" 2>&1
}

# Waits until the server of process PID answers on its socket; fails when the process ends
# first or after TIMEOUT seconds (default: as long as it runs).
mdb_wait_answer() {
  local dir=$1 pid=$2 timeout=${3:-0} waited=0
  while mdb_alive "$pid"; do
    if mdb_as_root "$dir" -e 'SELECT 1' >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.2
    waited=$((waited + 1))
    if [ "$timeout" -gt 0 ] && [ "$waited" -ge $((timeout * 5)) ]; then
      return 1
    fi
  done
  return 1
}

mdb_create_user() {
  local dir=$1 sibling password
  if [ ! -s "$dir/password" ]; then
    for sibling in "$(dirname "$dir")"/*/password; do
      if [ -s "$sibling" ]; then
        (umask 077 && cp "$sibling" "$dir/password")
        break
      fi
    done
  fi
  if [ ! -s "$dir/password" ]; then
    (umask 077 && openssl rand -hex 16 >"$dir/password")
  fi
  password=$(cat "$dir/password")
  mdb_as_root "$dir" <<SQL
CREATE USER IF NOT EXISTS 'kvstore'@'127.0.0.1' IDENTIFIED BY '$password';
CREATE USER IF NOT EXISTS 'kvstore'@'localhost' IDENTIFIED BY '$password';
GRANT ALL ON *.* TO 'kvstore'@'127.0.0.1';
GRANT ALL ON *.* TO 'kvstore'@'localhost';
CREATE DATABASE IF NOT EXISTS kvstore;
SQL
}

mdb_stop() {
  local dir=$1 pid
  if mdb_running "$dir"; then
    pid=$(cat "$dir/mysqld.pid")
    kill "$pid"
    while mdb_alive "$pid"; do
      sleep 0.2
    done
  fi
}
