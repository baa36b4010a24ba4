// Context carries cancellation and an optional deadline across API boundaries,
// in the manner of a cancellation token tree: cancelling a context cancels all
// of its descendants; a deadline cancels the context with DeadlineExceeded().
//
// Every blocking wait in the programs takes a Ctx and gives up when it is done.
// Sources that cannot wait on a Context directly (a curl transfer, a socket, a
// blocked read) register a callback with OnCancel to wake or abort themselves.
//
// Thread safety: all operations are thread-safe. A context's cancel function
// may be called any number of times from any thread; only the first call counts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/callbacks.h"
#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;

class Context;
using Ctx = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool Done() const;
  // Success while the context is live; Canceled() or DeadlineExceeded() after.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Blocks until the context is done.
  void Wait() const;
  // Blocks until the context is done or the time passes; true when done.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // Registers fn to run once when the context is cancelled (on the cancelling
  // thread). If the context is already done, fn runs now, on this thread, and
  // an empty Subscription is returned. Destroying the Subscription unregisters.
  [[nodiscard]] Subscription OnCancel(std::function<void()> fn) const;

 private:
  friend Ctx Background();
  friend std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent);
  friend std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, Clock::time_point deadline);

  Context() : callbacks_(CallbackList::Create()) {}
  void Cancel(const Error& err);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error err_;
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<CallbackList> callbacks_;
  std::mutex sub_mu_;  // guards parent_sub_
  Subscription parent_sub_;
  uint64_t timer_id_ = 0;
};

// The root context: never cancelled, no deadline.
Ctx Background();
std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent);
// The earlier of the parent's deadline and `deadline` applies.
std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, Clock::time_point deadline);
std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, Clock::duration timeout);

// Sleeps for d unless ctx ends first; returns ctx->Err() in that case.
Error SleepFor(const Ctx& ctx, Clock::duration d);

}  // namespace base
