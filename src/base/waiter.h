// Waiter lets one thread wait for the first of several sources without busy
// polling. Each source (a Context's OnCancel, a BoundedQueue's Subscribe, a
// Process's OnExit, a TimerService timer) is given Waiter::Waker(); the thread
// then loops: check every source without blocking, and if none is ready call
// Wait(deadline). A wake-up that happens between the checks and Wait is not
// lost: Wait returns at once.
//
//   Waiter w;
//   auto s1 = ctx->OnCancel(w.Waker());
//   auto s2 = queue.Subscribe(w.Waker());
//   for (;;) {
//     if (ctx->Done()) ...;
//     if (auto v = queue.TryTake()) ...;
//     w.Wait();
//   }
//
// Thread safety: Wake (and the wakers) may be called from any thread; Wait is
// meant for the one owning thread. Subscriptions holding wakers must be
// released before the Waiter is destroyed (declare the Waiter first).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace base {

class Waiter {
 public:
  Waiter() : state_(std::make_shared<State>()) {}

  void Wake() { state_->Wake(); }
  // A callback that wakes this waiter; safe to call even after the Waiter is gone.
  std::function<void()> Waker() const {
    std::weak_ptr<State> w = state_;
    return [w] {
      if (auto s = w.lock()) s->Wake();
    };
  }
  // Returns true when woken (consuming the wake-up), false at the deadline.
  bool Wait(std::optional<Clock::time_point> deadline = std::nullopt) {
    std::unique_lock<std::mutex> lock(state_->mu);
    auto pred = [&] { return state_->woken; };
    bool ok = true;
    if (deadline) {
      ok = state_->cv.wait_until(lock, *deadline, pred);
    } else {
      state_->cv.wait(lock, pred);
    }
    state_->woken = false;
    return ok;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    void Wake() {
      {
        std::lock_guard<std::mutex> lock(mu);
        woken = true;
      }
      cv.notify_all();
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace base
