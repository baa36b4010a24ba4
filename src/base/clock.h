// TimeSource is the one source of time for code whose timing tests drive by
// hand: the monotonic clock for intervals (Now, Sleep) and the wall clock for
// timestamps (WallNow, UTC). RealTime() is the process's clocks; FakeTime
// moves only when a test says so, and its wall clock moves with it.
// ThreadCpuTime reads one thread's CPU clock where the system has one.
//
// Thread safety: both implementations are safe for concurrent use.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"

namespace base {

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // Monotonic time, for intervals and throttles.
  virtual Clock::time_point Now() = 0;
  // Wall-clock time (UTC), for timestamps.
  virtual SysTime WallNow() = 0;
  // Waits until d has passed on this clock; returns ctx's error if it ends first.
  virtual Error Sleep(const Ctx& ctx, Clock::duration d) = 0;
};

// The steady clock, the system clock and SleepFor.
std::shared_ptr<TimeSource> RealTime();

// The CPU time a thread of this process has used (tests tell a thread that
// computes from one that waits by it); nullopt where the system has no
// per-thread CPU clock (PARLEY_HAVE_PTHREAD_CPUCLOCK, _MACH_THREAD_INFO).
std::optional<std::chrono::nanoseconds> ThreadCpuTime(pthread_t thread);

// A clock for tests: starts at the real time of its creation (or the given
// wall time) and moves only by Advance / SetSinceStart.
class FakeTime : public TimeSource {
 public:
  FakeTime();
  explicit FakeTime(SysTime wall_start);

  Clock::time_point Now() override;
  SysTime WallNow() override;
  Error Sleep(const Ctx& ctx, Clock::duration d) override;

  void Advance(Clock::duration d);
  // Sets the time to start + d (never moves backwards).
  void SetSinceStart(Clock::duration d);
  Clock::time_point start() const { return start_; }
  // Waits until at least n threads are blocked in Sleep.
  bool WaitForSleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  const Clock::time_point start_;
  const SysTime wall_start_;
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point now_;
  int sleepers_ = 0;
};

}  // namespace base
