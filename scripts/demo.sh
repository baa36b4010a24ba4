#!/usr/bin/env bash
# The README's first command: sets up the machine, builds, and starts the
# gateway on this terminal (the mock channel) with the example agent
# (build/bin/echo-agent) behind it. It runs in a scratch home directory
# (build/demo-home, or $PARLEY_DEMO_HOME), so your own ~/.orlix is not touched.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
root=$(pwd)
demo_home=${PARLEY_DEMO_HOME:-$root/build/demo-home}
mkdir -p "$demo_home"

cat >&2 <<'TEXT'

parleyd is starting on the mock channel with the example agent.
Type one JSON message per line, for example:
  {"chatId":"c","userId":"u","text":"hello"}
Also try /whoami, /new and /help as the text. Press Ctrl-D (or Ctrl-C) to stop.

TEXT

export HOME="$demo_home"
export PARLEYD_CODING_AGENT_BIN="$root/build/bin/echo-agent"
unset PARLEYD_CONVERSATION_CWD PARLEYD_STATE PARLEYD_LOGS_DIR PARLEYD_LOG_FILE
exec "$root/build/bin/parleyd" start -transport mock
