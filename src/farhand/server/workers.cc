#include "farhand/server/workers.h"

namespace farhand::server {

WorkerPool::WorkerPool(size_t workers) {
  for (size_t i = 0; i < workers; i++) workers_.emplace_back([this] { Work(); });
  timer_ = std::thread([this] { Tick(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  timer_cv_.notify_all();
  timer_.join();
  for (std::thread& t : workers_) t.join();
}

void WorkerPool::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void WorkerPool::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  bool first;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Clock::time_point when = Clock::now() + delay;
    first = timed_.empty() || when < timed_.top().when;
    timed_.push(Timed{when, seq_++, std::move(fn)});
  }
  if (first) timer_cv_.notify_one();
}

void WorkerPool::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
    if (tasks_.empty()) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

void WorkerPool::Tick() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    if (timed_.empty()) {
      timer_cv_.wait(lock);
      continue;
    }
    Clock::time_point when = timed_.top().when;
    if (Clock::now() < when) {
      timer_cv_.wait_until(lock, when);
      continue;
    }
    // Everything due moves to the task queue in one go.
    size_t moved = 0;
    while (!timed_.empty() && timed_.top().when <= Clock::now()) {
      tasks_.push_back(std::move(const_cast<Timed&>(timed_.top()).fn));
      timed_.pop();
      moved++;
    }
    if (timed_.empty()) decltype(timed_)().swap(timed_);
    if (moved == 1) {
      cv_.notify_one();
    } else {
      cv_.notify_all();
    }
  }
}

}  // namespace farhand::server
