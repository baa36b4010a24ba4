// The router's added latency per turn. Baseline (same run, same in-process
// agent and transport): one turn driven directly — acquire from the pool, send
// "prompt", run a bridge on the events, release. Measured: the same turn
// through HandleInbound, timed until the answer reaches the transport.
// Counters: turn_us, baseline_us, added_us and ratio (turn / baseline).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "parleyd/bridge/bridge.h"
#include "parleyd/router/router.h"
#include "testing/recording_transport/recording_transport.h"

namespace {

using namespace parleyd;
using Clock = std::chrono::steady_clock;

// Counts sent messages and lets the benchmark wait for the next one.
class CountingTransport : public fakes::RecordingTransport {
 public:
  base::Result<std::string> SendMessage(const base::Ctx&, const std::string&,
                                        const transport::OutboundMessage&) override {
    std::lock_guard<std::mutex> lock(mu_);
    sends_++;
    cv_.notify_all();
    return std::string("m");
  }
  void WaitSends(long n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return sends_ >= n; });
  }
  long sends() {
    std::lock_guard<std::mutex> lock(mu_);
    return sends_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long sends_ = 0;
};

base::Result<hostclient::Response> answer(fakes::ScriptedSession& s, const hostclient::Command& c) {
  if (c.Type == "prompt") {
    s.Emit(fakes::TextDelta("ok"));
    s.Emit(fakes::AgentEnd());
  }
  return fakes::OkResponse(c);
}

void BM_RouterTurnLatency(benchmark::State& state) {
  auto tr = std::make_shared<CountingTransport>();
  auto client = std::make_shared<fakes::ScriptedClient>(answer);
  auto pool = std::make_shared<hostclient::ProcessPool>(client, 8);  // sessions stay open: no process cost
  auto store = state::NewMemoryStore();
  router::Router r(tr, command::NewRouter(), store, pool, "/tmp");
  const base::Ctx ctx = base::Background();

  transport::InboundMessage m;
  m.ChatID = "c";
  m.UserID = "u";
  m.Text = "hi";
  // Warm up: opens the conversation's session and starts its worker.
  (void)r.HandleInbound(ctx, m);
  tr->WaitSends(1);
  while (pool->Stats().InFlight != 0) std::this_thread::yield();
  const std::string path = (*store->GetSession(ctx, "u", "c"))->SessionPath;

  double baseNs = 0, turnNs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    {
      auto lease = pool->Acquire(ctx, "/tmp", path);
      auto resp = lease->Session->Send(ctx, hostclient::Command{.Type = "prompt", .Data = {{"message", "hi"}}});
      bridge::Bridge b(tr, "c");
      (void)b.Run(ctx, lease->Session->Events());
      lease->Release();
    }
    auto t1 = Clock::now();
    long before = tr->sends();
    (void)r.HandleInbound(ctx, m);
    tr->WaitSends(before + 1);
    auto t2 = Clock::now();
    // The answer is out; wait (untimed) until the worker has released the
    // session, so the next message starts a turn instead of being steered.
    while (pool->Stats().InFlight != 0) std::this_thread::yield();
    baseNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    turnNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  r.Shutdown();
  const double n = static_cast<double>(state.iterations());
  state.counters["turn_us"] = turnNs / n / 1e3;
  state.counters["baseline_us"] = baseNs / n / 1e3;
  state.counters["added_us"] = (turnNs - baseNs) / n / 1e3;
  state.counters["ratio"] = turnNs / baseNs;
}

BENCHMARK(BM_RouterTurnLatency)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
