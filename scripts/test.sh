#!/usr/bin/env bash
# Sets up the machine, builds everything, runs every test and gives each fuzz
# target a short run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
bash scripts/real_signal_cli.sh || echo "real signal-cli unavailable: its tests will skip"
bash scripts/acp_agent.sh build
(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 300)
# A short pass of every fuzz target: one that crashes at once fails the run.
bash scripts/fuzz.sh all "${PARLEY_FUZZ_SECONDS:-20}"
