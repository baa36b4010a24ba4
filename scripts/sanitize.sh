#!/usr/bin/env bash
# Builds with clang under ThreadSanitizer and AddressSanitizer/UBSan and runs
# the tests in each. Usage: scripts/sanitize.sh [thread|address] [ctest args...]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
bash scripts/setup.sh
kinds=("thread" "address")
# LeakSanitizer does not run on macOS.
leaks=1
if parley_is_macos; then leaks=0; fi
if [ $# -gt 0 ]; then kinds=("$1"); shift; fi
for kind in "${kinds[@]}"; do
  dir=build-$kind
  # shellcheck disable=SC2046
  BUILD_DIR=$dir bash scripts/build.sh $(parley_clang_args) \
    -DPARLEY_SANITIZE="$kind" -DCMAKE_BUILD_TYPE=Debug
  bash scripts/acp_agent.sh "$dir"
  (cd "$dir" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/../scripts/tsan.supp" \
     ASAN_OPTIONS="detect_leaks=$leaks" UBSAN_OPTIONS="print_stacktrace=1" \
     ctest --output-on-failure -j "$(parley_ncpu)" --timeout 600 "$@")
done
