#!/usr/bin/env bash
# Installs the Debian packages that building, running, testing and benchmarking need.
# Idempotent and quick when everything is already there. `install-deps.sh --table` prints the
# table below instead: scripts/check-tools.sh checks that every program it names is found, and the
# test deps_declared fails when a script or test calls a program that no line of it names.
set -euo pipefail

# One package a line, each followed by the programs of it that the build, the scripts and the
# tests call (python3:NAME is a module for /usr/bin/python3).
table=$(
  cat <<'EOF'
# Build
build-essential              g++
cmake                        cmake ctest cpack
ninja-build                  ninja
ccache                       ccache
pkg-config                   pkg-config
git                          git
libboost1.81-dev
libboost-stacktrace1.81-dev
libssl-dev
libmariadb-dev
libtomlplusplus-dev
libgtest-dev
clang-19                     clang++-19
libclang-rt-19-dev
dpkg-dev                     dpkg-shlibdeps

# Run and test: private MariaDB servers, a Galera cluster behind HAProxy, tokens and checks
mariadb-server               mariadbd mariadb-install-db
mariadb-client               mariadb
galera-4
mariadb-backup               mariabackup
socat                        socat
haproxy                      haproxy
iproute2                     ss
procps                       ps pgrep
openssl                      openssl
curl                         curl
python3                      python3
python3-jwt                  python3:jwt
python3-cryptography         python3:cryptography
prometheus                   promtool
chromium                     chromium
chromium-driver              chromedriver
python3-selenium             python3:selenium

# Benchmarks
wrk                          wrk
nginx-light                  nginx
time                         time
linux-perf                   perf
strace                       strace
valgrind                     valgrind callgrind_control
EOF
)
if [ "${1:-}" = --table ]; then
  printf '%s\n' "$table"
  exit 0
fi

packages=()
while read -r package _; do
  case $package in '' | '#'*) ;; *) packages+=("$package") ;; esac
done <<<"$table"

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# Packaged servers must not start system-wide instances; ours are private and started on demand.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
  $sudo chmod +x /usr/sbin/policy-rc.d
  trap '$sudo rm -f /usr/sbin/policy-rc.d' EXIT
fi
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
