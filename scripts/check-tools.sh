#!/usr/bin/env bash
# Checks that every program named in the table of scripts/install-deps.sh is found on PATH (and
# every python3:NAME module imports in /usr/bin/python3, the tests' interpreter); names each one
# that is not, with the Debian package that provides it, and fails if any is missing.
set -euo pipefail

missing=0
while read -r package programs; do
  case $package in '' | '#'*) continue ;; esac
  for program in $programs; do
    case $program in
      python3:*)
        /usr/bin/python3 -c "import ${program#python3:}" 2>/dev/null && continue
        echo "check-tools: Python module ${program#python3:} is missing (Debian package $package)" >&2
        ;;
      *)
        type -P "$program" >/dev/null && continue
        where=""
        [ -x "/usr/sbin/$program" ] && where="; it is in /usr/sbin, which PATH lacks"
        echo "check-tools: $program is missing (Debian package $package$where)" >&2
        ;;
    esac
    missing=$((missing + 1))
  done
done < <("$(dirname "$0")/install-deps.sh" --table)

if [ "$missing" -gt 0 ]; then
  echo "check-tools: $missing missing; scripts/install-deps.sh installs what is not installed" >&2
  exit 1
fi
