#!/usr/bin/env bash
# Everything CI runs: installs what is missing, checks that every program the scripts and tests
# call is there (scripts/check-tools.sh), builds the release tree (warnings are errors),
# the AddressSanitizer, ThreadSanitizer and fuzz trees from scratch, starts two private MariaDB
# servers (strict SQL mode, and a non-strict one for the truncation cases), runs every test in
# the release and both sanitizer trees, runs each fuzz target for a few seconds, and stops the
# servers, also when a step fails. Each step's time is printed as it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
# Debian keeps servers (mariadbd, haproxy) in /usr/sbin, which a user's PATH lacks.
case ":$PATH:" in *:/usr/sbin:*) ;; *) export PATH=$PATH:/usr/sbin ;; esac

step() {
  local start=$SECONDS
  "$@"
  echo "test.sh: '$*' took $((SECONDS - start)) s" >&2
}

step scripts/install-deps.sh
step scripts/check-tools.sh
step scripts/build.sh release
step scripts/build.sh asan
step scripts/build.sh tsan
step scripts/build.sh fuzz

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
step ctest --test-dir build --output-on-failure -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  step ctest --test-dir build-asan --output-on-failure -j "$jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  step ctest --test-dir build-tsan --output-on-failure -j "$jobs"
step fuzz/run.sh 5 "$jobs"
