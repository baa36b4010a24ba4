#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 14, AddressSanitizer + UBSan, coverage)
# into build-fuzz/ and runs them.
#
#   scripts/fuzz.sh [TARGET|all] [SECONDS]     default: all, 60 s each
#   FUZZ_RUNS=5000000 scripts/fuzz.sh json_fuzz 600   also stop after N runs
#   FUZZ_BUILD_ONLY=1 scripts/fuzz.sh           build, run nothing
#
# Targets run one at a time. Each reads its seeds from fuzz/corpus/<target>/
# (never written) and keeps what it finds in build-fuzz/corpus/<target>/, so a
# later run goes on from there. A crash, leak, sanitizer report or time-out
# writes the input to build-fuzz/crashes/<target>/ (crash-*, leak-*, timeout-*,
# oom-*) and the log to build-fuzz/logs/<target>.log; replay it with
#   build-fuzz/fuzz/<target> build-fuzz/crashes/<target>/crash-...
# The exit status is 1 when any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:-all}
seconds=${2:-60}
dir=build-fuzz
. scripts/lib.sh
bash scripts/setup.sh
# shellcheck disable=SC2046
BUILD_DIR=$dir BUILD_TARGETS=fuzzers bash scripts/build.sh $(parley_clang_args) \
  -DPARLEY_SANITIZE=address -DPARLEY_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARLEY_BUILD_TESTS=OFF
[ -n "${FUZZ_BUILD_ONLY:-}" ] && exit 0

if [ "$target" = all ]; then
  targets=()
  for f in fuzz/*_fuzz.cc; do
    t=$(basename "$f" .cc)
    # farhand is built on Linux only.
    if [[ $t == farhand_* ]] && [ "$(uname -s)" != Linux ]; then continue; fi
    targets+=("$t")
  done
else
  targets=("$target")
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for t in "${targets[@]}"; do
  bin=$dir/fuzz/$t
  [ -x "$bin" ] || { echo "fuzz: no target $t" >&2; exit 2; }
  mkdir -p "$dir/corpus/$t" "$dir/crashes/$t" "$dir/logs" "fuzz/corpus/$t"
  args=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -print_final_stats=1
        -artifact_prefix="$dir/crashes/$t/")
  [ -n "${FUZZ_RUNS:-}" ] && args+=(-runs="$FUZZ_RUNS")
  [ -f "fuzz/dict/$t.dict" ] && args+=(-dict="fuzz/dict/$t.dict")
  echo "fuzz: $t for ${seconds}s"
  if "$bin" "${args[@]}" "$dir/corpus/$t" "fuzz/corpus/$t" >"$dir/logs/$t.log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^Done' "$dir/logs/$t.log" | sed "s/^/fuzz: $t: /" || true
  else
    echo "fuzz: $t FAILED (log $dir/logs/$t.log, inputs in $dir/crashes/$t/)" >&2
    tail -n 60 "$dir/logs/$t.log" >&2
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
