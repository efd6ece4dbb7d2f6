#!/usr/bin/env bash
# Runs the service for development: installs what is missing, builds, starts a private MariaDB
# under var/, writes a development config (random keys, made once and kept in var/) and starts
# kvstore in the foreground. Ctrl-C stops the service; the database keeps running
# (scripts/mariadb.sh stop var/mariadb stops it).
#
# KVSTORE_LISTEN overrides the listen address (default 127.0.0.1:8080).
set -euo pipefail
cd "$(dirname "$0")/.."
# Debian keeps servers (mariadbd, haproxy) in /usr/sbin, which a user's PATH lacks.
case ":$PATH:" in *:/usr/sbin:*) ;; *) export PATH=$PATH:/usr/sbin ;; esac

scripts/install-deps.sh
scripts/build.sh release >/dev/null

mkdir -p var
# No general query log: it would keep every statement, users' ids and keys among them.
db_port=$(scripts/mariadb.sh start var/mariadb strict nolog)
db_password=$(cat var/mariadb/password)
listen=${KVSTORE_LISTEN:-127.0.0.1:8080}

# Keys are made once: values stored under one aes_key cannot be read under another.
if [ ! -f var/keys.toml ]; then
  umask 077
  aes_key=$(openssl rand -hex 16)
  jwt_secret=$(openssl rand -hex 32)
  printf 'jwt_secret = "%s"\naes_key = "%s"\n' "$jwt_secret" "$aes_key" > var/keys.toml
fi

umask 077
cat > var/config.toml <<TOML
debug = false

[server]
listen = "$listen"

[mysql]
host = "127.0.0.1"
port = $db_port
user = "kvstore"
password = "$db_password"
database = "kvstore"
max_conn = 32
max_idle_conn = 32

[crypto]
$(cat var/keys.toml)

[admin]
listen = "127.0.0.1:9090"
TOML

token=$(scripts/mint-token.py -c var/config.toml)
cat >&2 <<MSG
kvstore: config var/config.toml, database 127.0.0.1:$db_port, listening on $listen
Admin listener (health, version, metrics): http://127.0.0.1:9090/__heartbeat__ and /metrics
Try it (the token is valid for a day; scripts/mint-token.py -c var/config.toml makes another):

  curl -s -H 'Authorization: Bearer $token' -d '{"key":"greeting","value":"hello"}' http://$listen/api/v1/storage/set
  curl -s -H 'Authorization: Bearer $token' 'http://$listen/api/v1/storage/get?key=greeting'

MSG
exec build/src/cmd/kvstore -c var/config.toml
