// CallbackList is a set of registered callbacks that a source (a context, a
// queue, a process) invokes when something happens to it, and Subscription the
// handle that keeps one callback registered.
//
// Thread safety: all operations are thread-safe. Callbacks run outside the
// list's lock. Removing a callback (destroying its Subscription) waits until an
// invocation of it that is running on another thread has returned, and a
// removed callback that has not started yet never runs, so a callback may
// safely capture objects that live as long as its Subscription. A callback may
// destroy its own Subscription or another's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

class CallbackList;

// Unregisters its callback when destroyed or reset.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::weak_ptr<CallbackList> list, uint64_t id) : list_(std::move(list)), id_(id) {}
  Subscription(Subscription&& o) noexcept : list_(std::move(o.list_)), id_(o.id_) { o.id_ = 0; }
  Subscription& operator=(Subscription&& o) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<CallbackList> list_;
  uint64_t id_ = 0;
};

class CallbackList : public std::enable_shared_from_this<CallbackList> {
 public:
  static std::shared_ptr<CallbackList> Create() { return std::shared_ptr<CallbackList>(new CallbackList()); }

  Subscription Add(std::function<void()> fn);
  void Remove(uint64_t id);
  // Runs every registered callback once. With `clear`, the callbacks are
  // removed first, so each runs at most once (cancellation).
  void InvokeAll(bool clear);

 private:
  CallbackList() = default;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::shared_ptr<std::function<void()>>> callbacks_;
  // Callbacks taken out by InvokeAll(clear=true) that have not started yet;
  // removing one of them means it never runs.
  std::map<uint64_t, std::shared_ptr<std::function<void()>>> pending_;
  // Callback ids currently running and the threads running them.
  std::multimap<uint64_t, std::thread::id> running_;
};

}  // namespace base
