// A prompt round trip through the ACP client against the same turn through
// the agent RPC client: one node test agent (testing/acp_agent/agent.mjs)
// answers both protocols with the same logic ("echo: <text>" in three chunks),
// so the difference is the client and the protocol. Each iteration sends a
// prompt and reads the turn's events up to agent_end on an open session.
// BM_TurnACP reports "ratio_to_rpc": its time per turn over BM_TurnRPC's,
// measured just before it in the same run (goal: at most 1.2).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

#include "base/fd.h"
#include "base/json.h"
#include "base/line_reader.h"
#include "base/process.h"
#include "parleyd/hostclient/acp/acp.h"
#include "parleyd/hostclient/local/local.h"
#include "parleyd/hostclient/messages.h"
#include "testing/acp_support/acp_support.h"

namespace {

using namespace parleyd;
using namespace std::chrono_literals;

bool runTurn(hostclient::HostSession& s) {
  auto r = s.Send(base::Background(), hostclient::PromptCommand("hello bench"));
  if (!r.ok()) return false;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
  for (;;) {
    auto ev = s.Events()->Take(ctx);
    if (!ev.ok()) return false;
    if (ev->Type == "agent_end") return true;
  }
}

// The same turn with the lines written and read by hand: what the agent and
// the pipe cost without any client.
struct rawAgent {
  std::unique_ptr<base::Process> proc;
  std::unique_ptr<base::LineReader> reader;
  std::string sessionID;
  bool acp;
  int64_t id = 10;
  explicit rawAgent(bool acp_protocol) : acp(acp_protocol) {
    base::IgnoreSigpipe();
    base::SpawnOptions so;
    so.program = "node";
    so.args = {testing_acp::AgentScript()};
    if (!acp) so.args.insert(so.args.end(), {"--mode", "rpc", "--cwd", "/tmp"});
    so.stderr_mode = base::Stdio::kInherit;
    proc = std::move(base::Process::Spawn(so).value());
    reader = std::make_unique<base::LineReader>(proc->stdout_fd(), 4 << 20);
    if (acp) {
      write(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})");
      (void)reader->ReadLine(base::Background());
      write(R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"/tmp","mcpServers":[]}})");
      auto line = reader->ReadLine(base::Background());
      auto j = base::ParseJSON(line.ok() ? *line : "");
      if (j.ok()) sessionID = (*j)["result"].value("sessionId", "");
    }
  }
  void write(std::string line) {
    line.push_back('\n');
    (void)base::WriteAll(proc->stdin_fd(), line, base::Background());
  }
  bool turn() {
    id++;
    if (acp) {
      write(base::EncodeJSON(base::Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "session/prompt"},
                                        {"params", {{"sessionId", sessionID},
                                                    {"prompt", {{{"type", "text"}, {"text", "hello bench"}}}}}}}));
    } else {
      write(base::EncodeJSON(base::Json{{"id", "p" + std::to_string(id)}, {"type", "prompt"}, {"message", "hello bench"}}));
    }
    for (;;) {
      auto line = reader->ReadLine(base::Background());
      if (!line.ok()) return false;
      auto j = base::ParseJSON(*line);
      if (!j.ok() || !j->is_object()) continue;
      if (acp ? j->contains("result") : j->value("type", "") == "agent_end") return true;
    }
  }
  ~rawAgent() {
    proc->CloseStdin();
    (void)proc->Wait(base::Background());
  }
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Turns of the two sessions alternate (the order flips every iteration), so a
// busy machine slows both alike; the ratio is of the median turn times.
void BM_TurnRoundTrip(benchmark::State& state) {
  if (std::string why = testing_acp::Unavailable(); !why.empty()) return state.SkipWithError(why.c_str());
  char tmpl[] = "/tmp/acp_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return state.SkipWithError("mkdtemp");
  hostclient::local::Options lo;
  lo.Bin = "node";
  lo.BinPrefixArgs = {testing_acp::AgentScript()};
  hostclient::local::Client rpcClient(lo);
  hostclient::acp::Client acpClient(testing_acp::AgentOptions());
  auto rpc = rpcClient.OpenSession(base::Background(), tmpl, "");
  auto acp = acpClient.OpenSession(base::Background(), tmpl, "");
  if (!rpc.ok() || !acp.ok()) return state.SkipWithError("open session");
  for (int i = 0; i < 200; i++) {  // warm up node's JIT on both paths
    runTurn(**rpc);
    runTurn(**acp);
  }
  rawAgent rawRpc(false), rawAcp(true);
  for (int i = 0; i < 200; i++) {
    rawRpc.turn();
    rawAcp.turn();
  }
  std::vector<double> rpcTimes, acpTimes, rawRpcTimes, rawAcpTimes;
  auto timed = [](const std::function<bool()>& turn, std::vector<double>& out) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = turn();
    out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    return ok;
  };
  std::vector<std::pair<std::function<bool()>, std::vector<double>*>> order = {
      {[&] { return runTurn(**rpc); }, &rpcTimes},
      {[&] { return runTurn(**acp); }, &acpTimes},
      {[&] { return rawRpc.turn(); }, &rawRpcTimes},
      {[&] { return rawAcp.turn(); }, &rawAcpTimes},
  };
  size_t shift = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < order.size(); k++) {
      auto& [turn, out] = order[(k + shift) % order.size()];
      if (!timed(turn, *out)) return state.SkipWithError("turn failed");
    }
    shift++;
  }
  const double r = median(rpcTimes), a = median(acpTimes), rr = median(rawRpcTimes), ra = median(rawAcpTimes);
  state.counters["rpc_us"] = r;
  state.counters["acp_us"] = a;
  state.counters["raw_rpc_us"] = rr;
  state.counters["raw_acp_us"] = ra;
  // The whole turn, agent included.
  state.counters["ratio_acp_to_rpc"] = r > 0 ? a / r : 0;
  // The same turn without either client: what the protocol (the agent's SDK)
  // costs by itself.
  state.counters["ratio_raw_acp_to_raw_rpc"] = rr > 0 ? ra / rr : 0;
  // Each client's turn over its protocol's raw turn, ACP against RPC: what
  // the ACP client adds compared with what today's client adds.
  state.counters["ratio_client_overhead"] = (rr > 0 && ra > 0 && r > 0) ? (a / ra) / (r / rr) : 0;
  (void)(*rpc)->Close();
  (void)(*acp)->Close();
  std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_TurnRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(4.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
