// WorkerPool is the helper's fixed set of threads for blocking work, plus
// one timer thread for delayed work: a long poll that has to look again in
// 100 ms waits as an entry of the timer heap, not on a thread of its own,
// so thousands of waiting requests cost no threads and hold up nobody.
//
// Thread safety: Post and After may be called from any thread, also from
// tasks. The destructor runs the tasks already queued, drops delayed work
// that has not come due, and joins every thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "farhand/server/method.h"

namespace farhand::server {

class WorkerPool : public Executor {
 public:
  explicit WorkerPool(size_t workers);
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> fn) override;
  void After(std::chrono::milliseconds delay, std::function<void()> fn) override;

 private:
  using Clock = std::chrono::steady_clock;
  struct Timed {
    Clock::time_point when;
    uint64_t seq;
    std::function<void()> fn;
    bool operator>(const Timed& o) const { return when != o.when ? when > o.when : seq > o.seq; }
  };
  void Work();
  void Tick();

  std::mutex mu_;
  std::condition_variable cv_;        // workers wait for tasks
  std::condition_variable timer_cv_;  // the timer thread waits for the next due time
  std::deque<std::function<void()>> tasks_;
  std::priority_queue<Timed, std::vector<Timed>, std::greater<Timed>> timed_;
  uint64_t seq_ = 0;
  bool stop_ = false;
  std::vector<std::thread> workers_;
  std::thread timer_;
};

}  // namespace farhand::server
