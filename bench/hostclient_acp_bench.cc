// A prompt round trip through the ACP client against the same turn through
// the agent RPC client. One node test agent (testing/acp_agent/agent.mjs)
// answers every protocol with the same echo turn ("echo: <text>" in three
// chunks):
//   --mode rpc        the gateway's RPC, lines written by hand;
//   --mode acp-plain  the same ACP lines as the SDK path, written by hand with
//                     the same per-line work as the rpc mode;
//   (default)         ACP through the official SDK (schema validation, async
//                     writes), kept for reference.
// Each iteration sends a prompt and reads the turn's events up to agent_end on
// an open session. The ratios (goal: ratio_acp_to_rpc at most 1.2):
//   ratio_acp_to_rpc      ACP client with the plain agent over the RPC client
//                         (same agent logic on both protocols);
//   ratio_sdk_acp_to_rpc  ACP client with the SDK agent over the RPC client;
//   ratio_raw_*           the same turns on raw pipes, no client;
//   ratio_client_overhead[_sdk]  each client's turn over its raw turn, ACP
//                         against RPC: what the ACP client adds compared with
//                         what today's client adds.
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
  // mode: "rpc", "acp-plain" or "" (ACP through the SDK).
  explicit rawAgent(const std::string& mode) : acp(mode != "rpc") {
    base::IgnoreSigpipe();
    base::SpawnOptions so;
    so.program = "node";
    so.args = {testing_acp::AgentScript()};
    if (!acp) so.args.insert(so.args.end(), {"--mode", "rpc", "--cwd", "/tmp"});
    if (mode == "acp-plain") so.args.insert(so.args.end(), {"--mode", "acp-plain"});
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

// Turns of all the sessions alternate (the order rotates every iteration),
// so a busy machine slows them alike; the ratios are of the median turn times.
void BM_TurnRoundTrip(benchmark::State& state) {
  if (std::string why = testing_acp::Unavailable(); !why.empty()) return state.SkipWithError(why.c_str());
  char tmpl[] = "/tmp/acp_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return state.SkipWithError("mkdtemp");
  hostclient::local::Options lo;
  lo.Bin = "node";
  lo.BinPrefixArgs = {testing_acp::AgentScript()};
  hostclient::local::Client rpcClient(lo);
  hostclient::acp::Client plainClient(testing_acp::AgentOptions({"--mode", "acp-plain"}));
  hostclient::acp::Client sdkClient(testing_acp::AgentOptions());
  auto rpc = rpcClient.OpenSession(base::Background(), tmpl, "");
  auto plain = plainClient.OpenSession(base::Background(), tmpl, "");
  auto sdk = sdkClient.OpenSession(base::Background(), tmpl, "");
  if (!rpc.ok() || !plain.ok() || !sdk.ok()) return state.SkipWithError("open session");
  rawAgent rawRpc("rpc"), rawPlain("acp-plain"), rawSdk("");
  for (int i = 0; i < 300; i++) {  // warm up node's JIT on every path
    runTurn(**rpc);
    runTurn(**plain);
    runTurn(**sdk);
    rawRpc.turn();
    rawPlain.turn();
    rawSdk.turn();
  }
  std::vector<double> rpcTimes, plainTimes, sdkTimes, rawRpcTimes, rawPlainTimes, rawSdkTimes;
  auto timed = [](const std::function<bool()>& turn, std::vector<double>& out) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = turn();
    out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    return ok;
  };
  std::vector<std::pair<std::function<bool()>, std::vector<double>*>> order = {
      {[&] { return runTurn(**rpc); }, &rpcTimes},       {[&] { return runTurn(**plain); }, &plainTimes},
      {[&] { return runTurn(**sdk); }, &sdkTimes},       {[&] { return rawRpc.turn(); }, &rawRpcTimes},
      {[&] { return rawPlain.turn(); }, &rawPlainTimes}, {[&] { return rawSdk.turn(); }, &rawSdkTimes},
  };
  size_t shift = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < order.size(); k++) {
      auto& [turn, out] = order[(k + shift) % order.size()];
      if (!timed(turn, *out)) return state.SkipWithError("turn failed");
    }
    shift++;
  }
  const double r = median(rpcTimes), a = median(plainTimes), sa = median(sdkTimes);
  const double rr = median(rawRpcTimes), ra = median(rawPlainTimes), rs = median(rawSdkTimes);
  auto ratio = [](double x, double y) { return y > 0 ? x / y : 0; };
  state.counters["rpc_us"] = r;
  state.counters["acp_us"] = a;
  state.counters["sdk_acp_us"] = sa;
  state.counters["raw_rpc_us"] = rr;
  state.counters["raw_acp_us"] = ra;
  state.counters["raw_sdk_acp_us"] = rs;
  // The headline: the whole turn, the same agent logic on both protocols.
  state.counters["ratio_acp_to_rpc"] = ratio(a, r);
  // For reference: the ACP agent on the SDK.
  state.counters["ratio_sdk_acp_to_rpc"] = ratio(sa, r);
  // The same turns without either client: what the protocol (and, for the
  // SDK agent, the SDK) costs by itself.
  state.counters["ratio_raw_acp_to_raw_rpc"] = ratio(ra, rr);
  state.counters["ratio_raw_sdk_acp_to_raw_rpc"] = ratio(rs, rr);
  // What each client adds over its raw turn, ACP against RPC.
  state.counters["ratio_client_overhead"] = ratio(ratio(a, ra), ratio(r, rr));
  state.counters["ratio_client_overhead_sdk"] = ratio(ratio(sa, rs), ratio(r, rr));
  (void)(*rpc)->Close();
  (void)(*plain)->Close();
  (void)(*sdk)->Close();
  std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_TurnRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(4.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
