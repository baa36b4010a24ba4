#!/usr/bin/env bash
# Installs the ACP test agent (testing/acp_agent: agent.mjs and the
# @agentclientprotocol/sdk version its package-lock.json pins) into
# BUILD_DIR/acp_agent, where the tests and the benchmark look for it.
# Usage: scripts/acp_agent.sh [BUILD_DIR]. Never fails the caller: without
# node, npm or the registry the ACP tests skip and say so.
set -uo pipefail
cd "$(dirname "$0")/.."
dest=${1:-build}/acp_agent
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "acp_agent: node or npm missing; the ACP tests will be skipped" >&2
  exit 0
fi
mkdir -p "$dest"
cp testing/acp_agent/agent.mjs "$dest/agent.mjs"
if [ -d "$dest/node_modules/@agentclientprotocol/sdk" ] && cmp -s testing/acp_agent/package-lock.json "$dest/package-lock.json"; then
  exit 0
fi
cp testing/acp_agent/package.json testing/acp_agent/package-lock.json "$dest/"
if ! npm ci --prefix "$dest" --no-audit --no-fund --loglevel=error >&2; then
  echo "acp_agent: npm ci failed; the ACP tests will be skipped" >&2
  rm -f "$dest/package-lock.json"
fi
exit 0
