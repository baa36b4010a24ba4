#!/usr/bin/env bash
# Long fault-injection runs (the quick versions run with the tests):
#  - `parleyd start` killed with SIGKILL while it writes state.json ($KILLS
#    times, default 200): the file is always a complete state;
#  - farhand killed during fs.writeFile of large files ($KILLS times): the
#    target holds the old or the new content, no temporary file survives;
#  - resource bounds: threads and memory of parleyd over 1,000 turns and 1,000
#    reconnects, of farhand over 100,000 requests (scripts/fault_resources.py).
# Usage: scripts/faults.sh [BUILD_DIR]   (built with scripts/build.sh first)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
kills=${KILLS:-200}
status=0
PARLEYD_STATE_KILLS=$kills "$build/tests/parleyd_cmd_test" \
  --gtest_filter='StartTest.KilledWhileWritingStateKeepsACompleteStateFile' || status=1
FARHAND_WRITE_KILLS=$kills "$build/tests/farhand_fs_test" --gtest_filter='WriteFaultTest.*' || status=1
python3 scripts/fault_resources.py "$build" "${TURNS:-1000}" "${RECONNECTS:-1000}" "${REQUESTS:-100000}" || status=1
exit $status
