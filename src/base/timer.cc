#include "base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace base {

struct TimerService::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable done_cv;
  std::multimap<std::chrono::steady_clock::time_point, uint64_t> by_time;
  std::map<uint64_t, std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> timers;
  uint64_t next_id = 1;
  uint64_t running = 0;
  bool stop = false;
  std::thread thread;

  void Run() {
    std::unique_lock<std::mutex> lock(mu);
    while (!stop) {
      if (by_time.empty()) {
        cv.wait(lock);
        continue;
      }
      auto it = by_time.begin();
      // Copy the time: wait_until keeps reading it while the lock is released,
      // and Cancel may erase the node meanwhile.
      const auto when = it->first;
      if (std::chrono::steady_clock::now() < when) {
        cv.wait_until(lock, when);
        continue;
      }
      uint64_t id = it->second;
      by_time.erase(it);
      auto t = timers.find(id);
      if (t == timers.end()) continue;
      auto fn = std::move(t->second.second);
      timers.erase(t);
      running = id;
      lock.unlock();
      fn();
      lock.lock();
      running = 0;
      done_cv.notify_all();
    }
  }
};

TimerService& TimerService::Global() {
  // Lives for the whole process: contexts with deadlines may be destroyed
  // during static destruction and still talk to it.
  static TimerService* service = new TimerService();
  return *service;
}

TimerService::TimerService() : impl_(new Impl()) {
  impl_->thread = std::thread([this] { impl_->Run(); });
}

TimerService::~TimerService() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stop = true;
  }
  impl_->cv.notify_all();
  impl_->thread.join();
  delete impl_;
}

uint64_t TimerService::Schedule(std::chrono::steady_clock::time_point when, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  uint64_t id = impl_->next_id++;
  impl_->timers.emplace(id, std::make_pair(when, std::move(fn)));
  impl_->by_time.emplace(when, id);
  impl_->cv.notify_all();
  return id;
}

void TimerService::Cancel(uint64_t id) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  auto t = impl_->timers.find(id);
  if (t != impl_->timers.end()) {
    auto range = impl_->by_time.equal_range(t->second.first);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == id) {
        impl_->by_time.erase(it);
        break;
      }
    }
    impl_->timers.erase(t);
    return;
  }
  if (impl_->thread.get_id() == std::this_thread::get_id()) return;
  impl_->done_cv.wait(lock, [&] { return impl_->running != id; });
}

}  // namespace base
