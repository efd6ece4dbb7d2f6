#!/usr/bin/env bash
# Everything CI runs: installs what is missing, builds the release tree (warnings are errors) and
# the sanitizer tree from scratch, starts two private MariaDB servers (strict SQL mode, and a
# non-strict one for the truncation cases), runs every test in both trees and stops the servers,
# also when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/build.sh release
scripts/build.sh asan

db_root=build/test-mariadb
cleanup() {
  scripts/mariadb.sh stop "$db_root/strict" || true
  scripts/mariadb.sh stop "$db_root/lax" || true
  # The cluster tests stop their cluster themselves; this is for a run cut short.
  scripts/cluster.sh stop build/test-cluster || true
}
trap cleanup EXIT
rm -rf "$db_root"

export KVSTORE_TEST_MYSQL_HOST=127.0.0.1
export KVSTORE_TEST_MYSQL_USER=kvstore
KVSTORE_TEST_MYSQL_PORT=$(scripts/mariadb.sh start "$db_root/strict" strict)
KVSTORE_TEST_MYSQL_LAX_PORT=$(scripts/mariadb.sh start "$db_root/lax" lax)
KVSTORE_TEST_MYSQL_PASSWORD=$(cat "$db_root/strict/password")
export KVSTORE_TEST_MYSQL_PORT KVSTORE_TEST_MYSQL_LAX_PORT KVSTORE_TEST_MYSQL_PASSWORD
# Both servers share one user and password.
[ "$(cat "$db_root/lax/password")" = "$KVSTORE_TEST_MYSQL_PASSWORD" ]

jobs=$(nproc)
ctest --test-dir build --output-on-failure -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
