#!/usr/bin/env bash
# Configures and builds one build tree (warnings are errors).
# Usage: scripts/build.sh [release|asan|tsan|fuzz]
#   release  build/       the service, tests and benchmarks
#   asan     build-asan/  AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan     build-tsan/  ThreadSanitizer
#   fuzz     build-fuzz/  the libFuzzer targets under fuzz/, built with clang++-19
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-release}
target=()
case "$kind" in
  release) dir=build; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan) dir=build-asan; flags=(-DCMAKE_BUILD_TYPE=Debug -DKVSTORE_SANITIZE=ON -DKVSTORE_BENCH=OFF) ;;
  tsan) dir=build-tsan; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVSTORE_TSAN=ON -DKVSTORE_BENCH=OFF) ;;
  fuzz)
    dir=build-fuzz
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVSTORE_FUZZ=ON -DKVSTORE_BENCH=OFF
           -DCMAKE_CXX_COMPILER=clang++-19)
    target=(--target kvstore_fuzz)
    ;;
  *) echo "usage: $0 [release|asan|tsan|fuzz]" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -G Ninja -DKVSTORE_WERROR=ON "${flags[@]}" >/dev/null
cmake --build "$dir" "${target[@]}"
