#!/usr/bin/env bash
# Installs the Debian packages that building, running, testing and benchmarking need.
# Idempotent and quick when everything is already there.
set -euo pipefail

# The first word of each line of scripts/packages.txt.
packages=()
while read -r package _; do
  case $package in '' | '#'*) ;; *) packages+=("$package") ;; esac
done <"$(dirname "$0")/packages.txt"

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
