// Helpers for tests and benchmarks that drive the ACP test agent
// (testing/acp_agent/agent.mjs on the official SDK, installed into
// <build>/acp_agent by scripts/acp_agent.sh): finding node and the installed
// agent, ACP client options that start it, and reading a turn's events.
//
// Thread safety: plain functions; the event readers take from one queue.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "parleyd/hostclient/acp/acp.h"
#include "parleyd/hostclient/hostclient.h"

namespace parleyd::testing_acp {

// Why the ACP agent cannot run here (no node, or the agent or its SDK not
// installed), or "" when it can.
std::string Unavailable();
// The installed agent script.
std::string AgentScript();
// Options that start `node agent.mjs <extra...>`.
hostclient::acp::Options AgentOptions(const std::vector<std::string>& extra = {});

// One line per event of a turn, up to and including agent_end (or the end of
// the queue, then "closed"): "text:<all consecutive text>", "think:…",
// "tool:<name>", "tool_end", "end:<stopReason>[:<errorMessage>]",
// "request:<method>:<id>", "error:<line or text>", "agent_end".
std::vector<std::string> ReadTurn(hostclient::EventQueue& q,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace parleyd::testing_acp
