#!/usr/bin/env bash
# Runs every fuzz target of build-fuzz/ (scripts/build.sh fuzz) for SECONDS each, JOBS targets at
# a time, starting from the seed corpus in fuzz/corpus/<target>/. New inputs go to
# build-fuzz/corpus/<target>/ and crash reproducers to build-fuzz/crashes/<target>/; the seeds
# are never written. Prints executions and crashes per target; fails if any target crashed.
# Usage: fuzz/run.sh SECONDS [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:?usage: fuzz/run.sh SECONDS [JOBS]}
jobs=${2:-1}
bin=build-fuzz/fuzz
work=build-fuzz/fuzz-run
[ -d "$bin" ] || { echo "no $bin: run scripts/build.sh fuzz first" >&2; exit 2; }
rm -rf "$work" build-fuzz/crashes
mkdir -p "$work"

run_one() {
  local name=$1 seconds=$2 work=$3 bin=$4
  mkdir -p "build-fuzz/corpus/$name" "build-fuzz/crashes/$name"
  local status=0
  "$bin/fuzz_$name" "build-fuzz/corpus/$name" "fuzz/corpus/$name" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/crashes/$name/" >"$work/$name.log" 2>&1 || status=$?
  echo "$status" >"$work/$name.status"
}
export -f run_one
if [ -x /usr/bin/llvm-symbolizer-19 ]; then export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-19; fi

targets=()
for target in fuzz/corpus/*/; do targets+=("$(basename "$target")"); done
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$work" "$bin"

failed=0
for name in "${targets[@]}"; do
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log" | tail -1)
  crashes=$(find "build-fuzz/crashes/$name" -type f | wc -l)
  status=$(cat "$work/$name.status")
  printf '%-16s executions %-12s crashes %s\n' "$name" "${runs:-?}" "$crashes"
  if [ "$status" -ne 0 ] || [ "$crashes" -ne 0 ]; then
    failed=1
    echo "  see $work/$name.log" >&2
  fi
done
exit "$failed"
