#!/usr/bin/env bash
# Sets up the machine, builds everything, runs every test and gives each fuzz
# target a short run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
bash scripts/setup.sh
bash scripts/build.sh
bash scripts/real_signal_cli.sh || echo "real signal-cli unavailable: its tests will skip"
bash scripts/acp_agent.sh build
(cd build && ctest --output-on-failure -j "$(parley_ncpu)" --timeout 300)
# The portable POSIX forms of base (what macOS runs), under AddressSanitizer.
bash scripts/portable.sh
# A short pass of every fuzz target: one that crashes at once fails the run.
# Apple's clang has no libFuzzer: the fuzz targets run on Linux.
if parley_is_macos; then
  echo "test: no fuzz pass on macOS"
else
  bash scripts/fuzz.sh all "${PARLEY_FUZZ_SECONDS:-20}"
fi
