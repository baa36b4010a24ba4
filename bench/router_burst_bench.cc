// Many conversations at once through the whole gateway path: the mock
// transport on pipes, the router, the default pool (8) of quick fake agents
// (each answers a prompt or steer with its message text at once). Every
// conversation sends 5 messages; the run checks that every message is answered
// exactly once and, within each conversation, in order (a coalesced or steered
// answer names every message it covers), counting the queued notices apart.
//
// Baseline: the same run with 8 conversations (one agent each, no waiting), in
// the same invocation. Counters:
//   msgs_per_s / baseline_msgs_per_s, ratio (many / baseline; goal > 0.5),
//   peak_threads (the process's threads at most, the benchmark's own sampler
//   and output reader excluded; goal <= 64), peak_rss_mib (goal <= 64),
//   notices (queued notices sent in the many-conversation run).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/json.h"
#include "base/line_reader.h"
#include "parleyd/command/command.h"
#include "parleyd/hostclient/local/local.h"
#include "parleyd/router/router.h"
#include "parleyd/state/state.h"
#include "parleyd/transport/mock/mock.h"

namespace {

using namespace parleyd;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 5;
constexpr int kBenchThreads = 2;  // sampler and output reader

int threadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

long peakRssKiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct RunResult {
  double seconds = 0;
  int peakThreads = 0;
  long peakRssKiB = 0;
  int notices = 0;
  std::string error;  // empty when every message was answered once, in order
};

std::string scratchDir() {
  char tmpl[] = "/tmp/router-burst-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  return tmpl;
}

RunResult runBurst(int conversations) {
  RunResult res;
  const std::string dir = scratchDir();
  const std::string sessions = dir + "/sessions";
  (void)std::system(("mkdir -p '" + sessions + "'").c_str());
  // Quick agent: a prompt or a steer is answered with its text, then the turn ends.
  base::Json answer = base::Json::array({{{"op", "respond"}, {"success", true}},
                                         {{"op", "text"}, {"delta", "$MESSAGE"}},
                                         {{"op", "messageEnd"}},
                                         {{"op", "agentEnd"}}});
  base::Json script = {{"on", {{"prompt", answer}, {"steer", answer}}}};
  const std::string scriptPath = dir + "/script.json";
  std::ofstream(scriptPath) << script.dump();
  hostclient::local::Options opts;
  opts.Bin = PARLEY_BIN_DIR "/fake-agent";
  opts.BinPrefixArgs = {"--fake-script", scriptPath};
  opts.SessionDir = sessions;

  int in[2], out[2];
  if (base::PipeCloexec(in) != 0 || base::PipeCloexec(out) != 0) std::abort();
  auto tr = std::make_shared<transport::mock::Transport>(in[0], out[1]);
  auto pool = std::make_shared<hostclient::ProcessPool>(hostclient::local::New(opts), 8);
  auto router = router::New(tr, command::NewRouter(), state::NewMemoryStore(), pool, dir);

  // Answers seen per chat, in order; notices counted apart.
  std::map<std::string, std::vector<std::string>> answered;
  std::atomic<int> answeredCount{0};
  std::atomic<bool> sampling{true};
  std::atomic<int> peak{0};
  const int total = conversations * kMessages;
  const std::string notice = "排队中";
  std::thread reader([&] {
    base::LineReader lr(out[0], 1 << 20);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::minutes(3));
    for (;;) {
      auto line = lr.ReadLine(ctx);
      if (!line.ok()) {
        res.error = "output ended: " + line.error().message();
        break;
      }
      base::Json j = base::Json::parse(*line, nullptr, false);
      if (!j.is_object() || j.value("action", "") != "send") continue;
      std::string text = j.value("text", "");
      if (text.rfind(notice, 0) == 0) {
        res.notices++;
        continue;
      }
      std::stringstream ss(text);
      for (std::string part; std::getline(ss, part);) {
        if (part.empty()) continue;
        answered[j.value("chatId", "")].push_back(part);
        answeredCount++;
      }
      if (answeredCount >= total) break;
    }
    cancel();
  });
  std::thread sampler([&] {
    while (sampling) {
      int n = threadCount() - kBenchThreads;
      if (n > peak) peak = n;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  std::thread start([&] { (void)tr->Start(base::Background(), router.get()); });

  resetPeakRss();
  const auto t0 = Clock::now();
  std::string batch;
  for (int m = 0; m < kMessages; m++) {
    for (int c = 0; c < conversations; c++) {
      std::string id = "c" + std::to_string(c);
      batch += base::Json{{"chatId", id}, {"userId", "u" + std::to_string(c)},
                          {"text", id + "-m" + std::to_string(m)}}.dump() + "\n";
    }
  }
  for (size_t off = 0; off < batch.size();) {
    ssize_t n = ::write(in[1], batch.data() + off, batch.size() - off);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
  reader.join();
  res.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  res.peakRssKiB = peakRssKiB();
  sampling = false;
  sampler.join();
  res.peakThreads = peak;

  (void)tr->Stop();
  ::close(in[1]);
  start.join();
  router->Shutdown();
  (void)pool->Shutdown(base::Background());
  ::close(out[1]);
  ::close(out[0]);

  for (int c = 0; c < conversations && res.error.empty() && answeredCount <= total; c++) {
    std::string id = "c" + std::to_string(c);
    std::vector<std::string> want;
    for (int m = 0; m < kMessages; m++) want.push_back(id + "-m" + std::to_string(m));
    if (answered[id] != want) {
      std::string got;
      for (const auto& a : answered[id]) got += a + " ";
      res.error = id + " answered: " + got;
    }
  }
  if (res.error.empty() && static_cast<int>(answered.size()) != conversations) res.error = "answers to unknown chats";
  (void)std::system(("rm -rf '" + dir + "'").c_str());
  return res;
}

void BM_RouterBurst(benchmark::State& state) {
  const int many = static_cast<int>(state.range(0));
  double base = 0, manyS = 0;
  int peakThreads = 0, notices = 0;
  long peakRss = 0;
  for (auto _ : state) {
    RunResult b = runBurst(8);
    RunResult r = runBurst(many);
    for (const RunResult* x : {&b, &r}) {
      if (!x->error.empty()) {
        state.SkipWithError(x->error.c_str());
        return;
      }
    }
    base += b.seconds;
    manyS += r.seconds;
    peakThreads = std::max({peakThreads, r.peakThreads, b.peakThreads});
    peakRss = std::max({peakRss, r.peakRssKiB, b.peakRssKiB});
    notices += r.notices;
  }
  const double n = static_cast<double>(state.iterations());
  const double rate = many * kMessages * n / manyS;
  const double baseRate = 8 * kMessages * n / base;
  state.counters["msgs_per_s"] = rate;
  state.counters["baseline_msgs_per_s"] = baseRate;
  state.counters["ratio"] = rate / baseRate;
  state.counters["peak_threads"] = peakThreads;
  state.counters["peak_rss_mib"] = static_cast<double>(peakRss) / 1024.0;
  state.counters["notices"] = notices / n;
}

BENCHMARK(BM_RouterBurst)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
