#include "testing/acp_support/acp_support.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/process.h"
#include "parleyd/hostclient/messages.h"

namespace parleyd::testing_acp {

namespace {

std::string agentDir() {
  if (const char* d = std::getenv("PARLEY_ACP_AGENT_DIR"); d && *d) return d;
  return std::string(PARLEY_BIN_DIR) + "/../acp_agent";
}

}  // namespace

std::string AgentScript() { return agentDir() + "/agent.mjs"; }

std::string Unavailable() {
  if (!base::LookPath("node").ok()) return "node is not installed (scripts/setup.sh installs it)";
  namespace fs = std::filesystem;
  if (!fs::exists(AgentScript()) || !fs::exists(agentDir() + "/node_modules/@agentclientprotocol/sdk/package.json")) {
    return "the ACP test agent is not installed in " + agentDir() + " (run scripts/acp_agent.sh <build dir>)";
  }
  return "";
}

hostclient::acp::Options AgentOptions(const std::vector<std::string>& extra) {
  hostclient::acp::Options o;
  o.Bin = "node";
  o.Args = {AgentScript()};
  o.Args.insert(o.Args.end(), extra.begin(), extra.end());
  o.HandshakeTimeout = std::chrono::seconds(60);  // node starts slowly on a loaded machine
  o.CloseTimeout = std::chrono::seconds(5);
  return o;
}

std::vector<std::string> ReadTurn(hostclient::EventQueue& q, std::chrono::milliseconds timeout) {
  std::vector<std::string> out;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  for (;;) {
    auto ev = q.Take(ctx);
    if (!ev.ok()) {
      out.push_back(ev.error().Is(base::QueueClosed()) ? "closed" : "timeout");
      break;
    }
    hostclient::DecodedEvent d = hostclient::DecodeEvent(*ev);
    using hostclient::EventKind;
    switch (d.Kind) {
      case EventKind::kTextDelta:
        if (!out.empty() && out.back().rfind("text:", 0) == 0) {
          out.back() += d.Delta;
        } else {
          out.push_back("text:" + d.Delta);
        }
        break;
      case EventKind::kThinkingDelta:
        out.push_back("think:" + d.Delta);
        break;
      case EventKind::kToolStart:
        out.push_back("tool:" + d.ToolName);
        break;
      case EventKind::kToolEnd:
        out.push_back("tool_end");
        break;
      case EventKind::kMessageEnd:
        out.push_back("end:" + d.End.StopReason + (d.End.ErrorMessage.empty() ? "" : ":" + d.End.ErrorMessage));
        break;
      case EventKind::kHostRequest:
        out.push_back("request:" + d.Request.Method + ":" + d.Request.ID);
        break;
      case EventKind::kError:
        out.push_back("error:" + (d.ErrorText.empty() ? d.RawLine : d.ErrorText));
        break;
      case EventKind::kAgentEnd:
        out.push_back("agent_end");
        cancel();
        return out;
      default:
        out.push_back("other:" + ev->Type);
    }
    if (d.Kind == EventKind::kHostRequest) break;  // the caller answers it
  }
  cancel();
  return out;
}

}  // namespace parleyd::testing_acp
