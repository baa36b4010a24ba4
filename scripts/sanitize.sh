#!/usr/bin/env bash
# Builds with clang under ThreadSanitizer and AddressSanitizer/UBSan and runs
# the tests in each. Usage: scripts/sanitize.sh [thread|address] [ctest args...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
kinds=("thread" "address")
if [ $# -gt 0 ]; then kinds=("$1"); shift; fi
for kind in "${kinds[@]}"; do
  dir=build-$kind
  BUILD_DIR=$dir bash scripts/build.sh -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DPARLEY_SANITIZE="$kind" -DCMAKE_BUILD_TYPE=Debug
  bash scripts/acp_agent.sh "$dir"
  (cd "$dir" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
     ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" \
     ctest --output-on-failure -j "$(nproc)" --timeout 600 "$@")
done
