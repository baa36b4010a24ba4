#!/usr/bin/env bash
# Builds and tests the portable POSIX forms of base (-DPARLEY_PORTABLE_POSIX=ON:
# what macOS and other systems compile instead of the Linux-only calls).
#
#   scripts/portable.sh [base|all]
#
# base: base and its tests, with clang under AddressSanitizer and UBSan, into
#       build-portable-address/ (a few seconds of compiling).
# all:  that, then the whole tree and every test with the portable forms, into
#       build-portable/.
# The default is base under CI (CI=true) and all elsewhere.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
scope=${1:-}
if [ -z "$scope" ]; then
  if [ "${CI:-}" = true ]; then scope=base; else scope=all; fi
fi
case $scope in base|all) ;; *) echo "usage: scripts/portable.sh [base|all]" >&2; exit 2 ;; esac

leaks=1
if parley_is_macos; then leaks=0; fi  # LeakSanitizer does not run on macOS
# shellcheck disable=SC2046
BUILD_DIR=build-portable-address BUILD_TARGETS=base_test bash scripts/build.sh $(parley_clang_args) \
  -DPARLEY_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug -DPARLEY_PORTABLE_POSIX=ON
ASAN_OPTIONS="detect_leaks=$leaks" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  build-portable-address/tests/base_test --gtest_brief=1

if [ "$scope" = all ]; then
  BUILD_DIR=build-portable bash scripts/build.sh -DPARLEY_PORTABLE_POSIX=ON
  (cd build-portable && ctest --output-on-failure -j "$(parley_ncpu)" --timeout 300)
fi
