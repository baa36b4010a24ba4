// BoundedQueue is a FIFO of at most `capacity` items with close, in the manner
// of a buffered channel: Put blocks while full, Take blocks while empty, both
// give up when their context ends, and Close wakes every blocked caller.
// After Close, Put fails with QueueClosed() and Take drains what is left and
// then fails with QueueClosed().
//
// Subscribe registers a callback run after every Put, Take and Close, so one
// thread can wait on several queues at once through a Waiter (base/waiter.h).
//
// Thread safety: all operations are thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/callbacks.h"
#include "base/context.h"
#include "base/error.h"

namespace base {

// Sentinel returned by Put after Close and by Take once closed and drained.
const Error& QueueClosed();

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity), watchers_(CallbackList::Create()) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Blocks while full. Returns ctx->Err() if the context ends first, or
  // QueueClosed() if the queue is (or becomes) closed.
  Error Put(const Ctx& ctx, T value) {
    Subscription sub = ctx->OnCancel([this] { Poke(); });
    {
      std::unique_lock<std::mutex> lock(mu_);
      for (;;) {
        if (closed_) return QueueClosed();
        if (items_.size() < capacity_) break;
        if (ctx->Done()) return ctx->Err();
        cv_.wait(lock);
      }
      items_.push_back(std::move(value));
    }
    cv_.notify_all();
    watchers_->InvokeAll(false);
    return Error();
  }

  // Blocks while empty. Returns ctx->Err() if the context ends first, or
  // QueueClosed() when closed and empty.
  Result<T> Take(const Ctx& ctx) {
    Subscription sub = ctx->OnCancel([this] { Poke(); });
    std::optional<T> v;
    {
      std::unique_lock<std::mutex> lock(mu_);
      for (;;) {
        if (!items_.empty()) break;
        if (closed_) return QueueClosed();
        if (ctx->Done()) return ctx->Err();
        cv_.wait(lock);
      }
      v.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    cv_.notify_all();
    watchers_->InvokeAll(false);
    return std::move(*v);
  }

  // Non-blocking put: false when full or closed (the value is left untouched).
  bool TryPut(T& value) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    cv_.notify_all();
    watchers_->InvokeAll(false);
    return true;
  }
  bool TryPut(T&& value) { return TryPut(value); }

  // Non-blocking take: nullopt when empty.
  std::optional<T> TryTake() {
    std::optional<T> v;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (items_.empty()) return std::nullopt;
      v.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    cv_.notify_all();
    watchers_->InvokeAll(false);
    return v;
  }

  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    cv_.notify_all();
    watchers_->InvokeAll(false);
  }

  bool closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  // Closed and nothing left to take.
  bool drained() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_ && items_.empty();
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

  [[nodiscard]] Subscription Subscribe(std::function<void()> fn) { return watchers_->Add(std::move(fn)); }

 private:
  void Poke() {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  std::shared_ptr<CallbackList> watchers_;
};

}  // namespace base
