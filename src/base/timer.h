// TimerService runs callbacks at points in time on one shared timer thread.
// Used for context deadlines and any component that needs a one-shot timer
// without a thread of its own.
//
// Thread safety: thread-safe. Callbacks run on the timer thread and must be
// short; Cancel() waits for a callback that is running on another thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace base {

class TimerService {
 public:
  static TimerService& Global();

  // Schedules fn at `when`; returns an id for Cancel.
  uint64_t Schedule(std::chrono::steady_clock::time_point when, std::function<void()> fn);
  // Removes a pending timer; waits if it is running on another thread.
  void Cancel(uint64_t id);

  ~TimerService();

 private:
  TimerService();
  struct Impl;
  Impl* impl_;
};

}  // namespace base
