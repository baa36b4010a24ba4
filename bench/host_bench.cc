// Benchmarks of `parleyd host`: start-up (spawn to the "ready" event) and idle
// memory, each reported as a ratio to a baseline measured in the same run
// (spawning `true` to its exit; the resident size of an idle `cat`).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "base/line_reader.h"
#include "base/platform.h"
#include "base/process.h"
#include "testing/host_harness/host_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// The resident size of a process in KiB (0 when unknown): VmRSS from /proc,
// else what ps(1) reports.
long RssKiB(pid_t pid) {
#if PARLEY_HAVE_PROC_FS
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long v = 0;
      in >> v;
      return v;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
#else
  base::SpawnOptions o;
  o.program = "ps";
  o.args = {"-o", "rss=", "-p", std::to_string(pid)};
  o.stdin_mode = o.stderr_mode = base::Stdio::kNull;
  auto p = base::Process::Spawn(o);
  if (!p.ok()) return 0;
  base::LineReader reader((*p)->stdout_fd(), 256);
  auto line = reader.ReadLine(base::Background());
  (void)(*p)->Wait(base::Background());
  return line.ok() ? std::atol(line->c_str()) : 0;
#endif
}

double SpawnTrueSeconds() {
  base::SpawnOptions o;
  o.program = "true";  // /usr/bin/true on macOS, which has no /bin/true
  o.stdin_mode = o.stdout_mode = o.stderr_mode = base::Stdio::kNull;
  auto t0 = Clock::now();
  auto p = base::Process::Spawn(o);
  if (!p.ok()) return 0;
  (void)(*p)->Wait(base::Background());
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Starts parleyd host awaiting a binding (no network) and waits for ready.
double HostReadySeconds(parleyd::hosttest::HostProcess& h) {
  auto t0 = Clock::now();
  if (!h.Start()) return 0;
  h.Send(h.Init(R"("feishu":{})"));
  if (h.WaitEvent("ready:placeholder").is_null()) return 0;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_HostStartupVsSpawnTrue(benchmark::State& state) {
  double base_total = 0, host_total = 0;
  for (auto _ : state) {
    base_total += SpawnTrueSeconds();
    parleyd::hosttest::HostProcess h;
    double t = HostReadySeconds(h);
    if (t == 0) {
      state.SkipWithError("parleyd host did not become ready");
      return;
    }
    host_total += t;
    state.SetIterationTime(t);
    h.CloseStdin();
    h.Wait();
  }
  state.counters["baseline_ms"] = 1000 * base_total / double(state.iterations());
  state.counters["host_ms"] = 1000 * host_total / double(state.iterations());
  state.counters["ratio_to_baseline"] = base_total > 0 ? host_total / base_total : 0;
}
BENCHMARK(BM_HostStartupVsSpawnTrue)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_HostIdleMemoryVsCat(benchmark::State& state) {
  long base_kib = 0, host_kib = 0;
  for (auto _ : state) {
    base::SpawnOptions o;
    o.program = "cat";
    auto cat = base::Process::Spawn(o);
    if (!cat.ok()) {
      state.SkipWithError("cannot spawn cat");
      return;
    }
    parleyd::hosttest::HostProcess h;
    if (HostReadySeconds(h) == 0) {
      state.SkipWithError("parleyd host did not become ready");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // settle
    base_kib = RssKiB((*cat)->pid());
    host_kib = RssKiB(h.Proc()->pid());
    (*cat)->CloseStdin();
    (void)(*cat)->Wait(base::Background());
    h.CloseStdin();
    h.Wait();
  }
  state.counters["baseline_rss_kib"] = double(base_kib);
  state.counters["host_rss_kib"] = double(host_kib);
  state.counters["ratio_to_baseline"] = base_kib > 0 ? double(host_kib) / double(base_kib) : 0;
}
BENCHMARK(BM_HostIdleMemoryVsCat)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
