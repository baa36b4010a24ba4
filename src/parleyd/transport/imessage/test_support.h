// Helpers shared by the iMessage transport tests: a scratch directory, a
// clock that records every wait of the poll loop, a handler that collects
// inbound messages, and the CPU time of a thread (to know that a query is
// running).
#pragma once

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "parleyd/transport/transport.h"

namespace parleyd::imessage::testsupport {

inline std::string MakeTempDir(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

// FakeTime that records the durations it is asked to sleep.
class StepClock : public base::TimeSource {
 public:
  explicit StepClock(base::SysTime wall = std::chrono::system_clock::now()) : fake_(wall) {}
  base::Clock::time_point Now() override { return fake_.Now(); }
  base::SysTime WallNow() override { return fake_.WallNow(); }
  base::Error Sleep(const base::Ctx& ctx, base::Clock::duration d) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      waits_.push_back(d);
    }
    cv_.notify_all();
    return fake_.Sleep(ctx, d);
  }

  std::vector<base::Clock::duration> Waits() {
    std::lock_guard<std::mutex> lock(mu_);
    return waits_;
  }
  // Waits until the n-th sleep has begun (and is blocked in the fake clock).
  bool WaitForWait(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return waits_.size() >= n; })) return false;
    lock.unlock();
    return fake_.WaitForSleepers(1);
  }
  // Ends the current wait of the poll loop and returns once the loop waits
  // again, that is once the poll in between has completed.
  bool RunOnePoll() {
    size_t n;
    base::Clock::duration last;
    {
      std::lock_guard<std::mutex> lock(mu_);
      n = waits_.size();
      if (n == 0) return false;
      last = waits_.back();
    }
    fake_.Advance(last);
    return WaitForWait(n + 1);
  }
  void Advance(base::Clock::duration d) { fake_.Advance(d); }

 private:
  base::FakeTime fake_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Clock::duration> waits_;
};

class CollectingHandler : public transport::MessageHandler {
 public:
  base::Error HandleInbound(const base::Ctx&, transport::InboundMessage msg) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      msgs_.push_back(std::move(msg));
    }
    cv_.notify_all();
    return base::Error();
  }
  std::vector<transport::InboundMessage> Messages() {
    std::lock_guard<std::mutex> lock(mu_);
    return msgs_;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const auto& m : Messages()) out.push_back(m.Text);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<transport::InboundMessage> msgs_;
};

inline std::chrono::nanoseconds ThreadCPUTime(pthread_t thread) {
  return base::ThreadCpuTime(thread).value_or(std::chrono::nanoseconds(0));
}

// Tests that use WaitForCPU skip where the system has no per-thread CPU clock.
inline bool HaveThreadCPUTime() { return base::ThreadCpuTime(pthread_self()).has_value(); }

// Waits until the thread has spent `busy` more CPU time than when called:
// it is then computing (running a query), not waiting.
inline bool WaitForCPU(pthread_t thread, std::chrono::nanoseconds busy) {
  const auto start = ThreadCPUTime(thread);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ThreadCPUTime(thread) - start < busy) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Turns chat_message_join into a view that never yields a row: any query
// joining it runs until it is interrupted. Existing joins are kept in
// cmj_rows.
inline const char* kEndlessJoinSQL =
    "ALTER TABLE chat_message_join RENAME TO cmj_rows;"
    "CREATE VIEW chat_message_join AS SELECT chat_id, message_id FROM cmj_rows WHERE "
    "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT max(i) FROM n) > 0;";

}  // namespace parleyd::imessage::testsupport
