// Cost of the session machinery against the bare pipe to the same fake agent.
//
// BM_EventsBaseline / BM_EventsSession: one prompt makes the agent write
// kBurst event lines; the baseline reads and parses them straight from the
// pipe, the session delivers them through Events(). BM_SendBaseline /
// BM_SendSession: one "get_state" round trip, written and read by hand versus
// Send(). Each session benchmark reports "ratio_to_baseline" (events: session
// rate / baseline rate, higher is better; send: session time / baseline time,
// lower is better) against the baseline measured just before it in this run.
#include <benchmark/benchmark.h>

#include <chrono>

#include "base/fd.h"
#include "base/json.h"
#include "base/line_reader.h"
#include "base/process.h"
#include "parleyd/hostclient/local/local.h"

namespace {

using namespace parleyd::hostclient;
using namespace std::chrono_literals;

constexpr int kBurst = 20000;

const char* scriptJSON() {
  static const std::string s = [] {
    base::Json tick = {{"type", "message_update"},
                       {"assistantMessageEvent", {{"type", "text_delta"}, {"delta", "some streamed answer text"}}}};
    base::Json turn = base::Json::array(
        {{{"op", "respond"}}, {{"op", "burst"}, {"count", kBurst}, {"event", tick}}, {{"op", "agentEnd"}}});
    return base::Json({{"on", {{"prompt", turn}}}}).dump();
  }();
  return s.c_str();
}

double g_eventsBaseline = 0;  // events per second
double g_sendBaseline = 0;    // seconds per round trip

struct rawAgent {
  std::unique_ptr<base::Process> proc;
  std::unique_ptr<base::LineReader> reader;
  rawAgent() {
    base::IgnoreSigpipe();
    base::SpawnOptions so;
    so.program = PARLEY_BIN_DIR "/fake-agent";
    so.env_overrides = {{"FAKE_AGENT_SCRIPT_JSON", scriptJSON()}};
    so.stderr_mode = base::Stdio::kInherit;
    proc = std::move(base::Process::Spawn(so).value());
    reader = std::make_unique<base::LineReader>(proc->stdout_fd(), 4 << 20);
  }
  void write(const Command& c) {
    std::string line = local::EncodeCommand(c).value();
    (void)base::WriteAll(proc->stdin_fd(), line, base::Background());
  }
  // Reads lines until one whose type is `type`; returns how many were read.
  int readUntil(const std::string& type) {
    int n = 0;
    for (;;) {
      auto line = reader->ReadLine(base::Background());
      if (!line.ok()) return n;
      auto j = base::ParseJSON(*line);
      n++;
      if (j.ok() && j->is_object() && j->value("type", "") == type) return n;
    }
  }
  ~rawAgent() {
    proc->CloseStdin();
    (void)proc->Wait(base::Background());
  }
};

HostSessionPtr openSession() {
  local::Options o;
  o.Bin = PARLEY_BIN_DIR "/fake-agent";
  o.ExtraEnv = {{"FAKE_AGENT_SCRIPT_JSON", scriptJSON()}};
  auto s = local::Client(o).OpenSession(base::Background(), ".", "");
  if (!s.ok()) {
    fprintf(stderr, "open: %s\n", s.error().message().c_str());
    std::abort();
  }
  return *s;
}

Command promptCmd() {
  Command c;
  c.Type = "prompt";
  c.Data = {{"message", "go"}};
  return c;
}

void BM_EventsBaseline(benchmark::State& state) {
  rawAgent agent;
  int64_t events = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    agent.write(promptCmd());
    events += agent.readUntil("agent_end") - 1;  // minus the response line
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  g_eventsBaseline = static_cast<double>(events) / took.count();
  state.SetItemsProcessed(events);
}

void BM_EventsSession(benchmark::State& state) {
  HostSessionPtr s = openSession();
  auto q = s->Events();
  int64_t events = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!s->Send(base::Background(), promptCmd()).ok()) std::abort();
    for (;;) {
      auto ev = q->Take(base::Background());
      if (!ev.ok()) std::abort();
      events++;
      if (ev->Type == "agent_end") break;
    }
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  state.SetItemsProcessed(events);
  if (g_eventsBaseline > 0) state.counters["ratio_to_baseline"] = static_cast<double>(events) / took.count() / g_eventsBaseline;
  (void)s->Close();
}

void BM_SendBaseline(benchmark::State& state) {
  rawAgent agent;
  Command c;
  c.Type = "get_state";
  int64_t n = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    c.ID = "im-" + std::to_string(++n);
    agent.write(c);
    agent.readUntil("response");
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  g_sendBaseline = took.count() / static_cast<double>(n);
}

void BM_SendSession(benchmark::State& state) {
  HostSessionPtr s = openSession();
  Command c;
  c.Type = "get_state";
  int64_t n = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!s->Send(base::Background(), c).ok()) std::abort();
    n++;
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (g_sendBaseline > 0) state.counters["ratio_to_baseline"] = took.count() / static_cast<double>(n) / g_sendBaseline;
  (void)s->Close();
}

BENCHMARK(BM_EventsBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EventsSession)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SendBaseline)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SendSession)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
