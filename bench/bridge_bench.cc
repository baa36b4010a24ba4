// Text deltas per second through the bridge into a transport that does
// nothing, against a baseline measured in the same run: draining the same
// events from the queue and appending their deltas to a string (the least any
// consumer must do). Reported as counters: deltas_per_s, baseline_per_s and
// ratio (bridge throughput / baseline throughput).
#include <benchmark/benchmark.h>

#include <chrono>

#include "parleyd/bridge/bridge.h"
#include "testing/recording_transport/recording_transport.h"

namespace {

using namespace parleyd;
using Clock = std::chrono::steady_clock;

class NullTransport : public transport::Transport {
 public:
  explicit NullTransport(transport::Capabilities caps) : caps_(caps) {}
  transport::Capabilities Capabilities() const override { return caps_; }
  base::Error DeleteMessage(const base::Ctx&, const std::string&, const std::string&) override { return {}; }
  base::Error EditMessage(const base::Ctx&, const std::string&, const std::string&,
                          const transport::OutboundMessage& m) override {
    benchmark::DoNotOptimize(m.Text.data());
    return {};
  }
  base::Error EndStream(const base::Ctx&, const std::string&, const std::string&) override { return {}; }
  std::string Name() const override { return "null"; }
  base::Result<std::string> SendAttachment(const base::Ctx&, const std::string&,
                                           const transport::OutboundAttachment&) override {
    return std::string("a");
  }
  base::Result<std::string> SendMessage(const base::Ctx&, const std::string&,
                                        const transport::OutboundMessage& m) override {
    benchmark::DoNotOptimize(m.Text.data());
    return std::string("m");
  }
  base::Error ShowTyping(const base::Ctx&, const std::string&) override { return {}; }
  base::Error Start(const base::Ctx& ctx, transport::MessageHandler*) override {
    ctx->Wait();
    return {};
  }
  base::Error Stop() override { return {}; }

 private:
  transport::Capabilities caps_;
};

constexpr int kDeltas = 5000;

std::shared_ptr<hostclient::EventQueue> filledQueue(const std::vector<hostclient::AgentEvent>& events) {
  auto q = std::make_shared<hostclient::EventQueue>(events.size());
  for (const auto& ev : events) q->TryPut(hostclient::AgentEvent(ev));
  return q;
}

void run(benchmark::State& state, transport::Capabilities caps) {
  std::vector<hostclient::AgentEvent> events;
  for (int i = 0; i < kDeltas; ++i) {
    // Line feeds now and then, as answers have, so chunking finds cut points.
    events.push_back(fakes::EventFromLine(fakes::TextDelta(i % 20 == 19 ? "word\n" : "word ")));
    if (i % 1000 == 999) events.push_back(fakes::EventFromLine(fakes::ToolStart("bash")));
  }
  events.push_back(fakes::EventFromLine(fakes::AgentEnd()));
  auto tr = std::make_shared<NullTransport>(caps);
  const base::Ctx ctx = base::Background();

  double baseNs = 0, bridgeNs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto q1 = filledQueue(events);
    auto q2 = filledQueue(events);
    bridge::Bridge b(tr, "chat");
    state.ResumeTiming();

    auto t0 = Clock::now();
    std::string sink;
    while (auto ev = q1->TryTake()) {
      const auto& ame = ev->Raw["assistantMessageEvent"];
      if (ame.is_object()) sink += ame["delta"].get_ref<const std::string&>();
    }
    benchmark::DoNotOptimize(sink.data());
    auto t1 = Clock::now();
    base::Error err = b.Run(ctx, q2);
    auto t2 = Clock::now();
    if (err) state.SkipWithError(err.message().c_str());
    baseNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    bridgeNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  const double n = static_cast<double>(kDeltas) * static_cast<double>(state.iterations());
  state.counters["deltas_per_s"] = n / (bridgeNs / 1e9);
  state.counters["baseline_per_s"] = n / (baseNs / 1e9);
  state.counters["ratio"] = baseNs / bridgeNs;
}

void BM_BridgeEdit(benchmark::State& s) { run(s, {.SupportsMessageEdit = true, .MaxMessageLength = 4096}); }
void BM_BridgeChunks(benchmark::State& s) { run(s, {.MaxMessageLength = 4096}); }
void BM_BridgeDeferred(benchmark::State& s) { run(s, {.DeferUntilTurnEnd = true}); }

BENCHMARK(BM_BridgeEdit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BridgeChunks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BridgeDeferred)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
