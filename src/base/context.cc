#include "base/context.h"

#include <thread>

#include "base/timer.h"

namespace base {

Context::~Context() {
  if (timer_id_ != 0) TimerService::Global().Cancel(timer_id_);
}

bool Context::Done() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<bool>(err_);
}

Error Context::Err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

void Context::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return static_cast<bool>(err_); });
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

bool Context::WaitUntil(Clock::time_point t) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, t, [&] { return static_cast<bool>(err_); });
}

Subscription Context::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!err_) return callbacks_->Add(std::move(fn));
  }
  fn();
  return Subscription();
}

void Context::Cancel(const Error& err) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (err_) return;
    err_ = err;
  }
  cv_.notify_all();
  callbacks_->InvokeAll(/*clear=*/true);
}

Ctx Background() {
  static const Ctx* root = new Ctx(std::shared_ptr<Context>(new Context()));
  return *root;
}

std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent) {
  Ctx child(new Context());
  child->deadline_ = parent->Deadline();
  std::weak_ptr<Context> weak = child;
  // Register after construction; if the parent is already done the callback
  // runs right here and cancels the child with the parent's error.
  std::weak_ptr<const Context> weak_parent = parent;
  Subscription sub = parent->OnCancel([weak, weak_parent] {
    auto c = weak.lock();
    auto p = weak_parent.lock();
    if (c) c->Cancel(p ? p->Err() : Canceled());
  });
  {
    std::lock_guard<std::mutex> lock(child->sub_mu_);
    child->parent_sub_ = std::move(sub);
  }
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) {
      c->Cancel(Canceled());
      // Unregister outside sub_mu_: the removal waits for a parent callback
      // running on another thread, which may itself call this function.
      Subscription sub;
      {
        std::lock_guard<std::mutex> lock(c->sub_mu_);
        sub = std::move(c->parent_sub_);
      }
      sub.Reset();
    }
  };
  return {child, cancel};
}

std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, Clock::time_point deadline) {
  // No structured bindings here: clang 14 cannot capture them in lambdas.
  std::pair<Ctx, CancelFunc> made = WithCancel(parent);
  Ctx child = made.first;
  CancelFunc cancel = made.second;
  if (child->deadline_ && *child->deadline_ <= deadline) return {child, cancel};
  child->deadline_ = deadline;
  if (Clock::now() >= deadline) {
    child->Cancel(DeadlineExceeded());
    return {child, cancel};
  }
  std::weak_ptr<Context> weak = child;
  child->timer_id_ = TimerService::Global().Schedule(deadline, [weak] {
    if (auto c = weak.lock()) c->Cancel(DeadlineExceeded());
  });
  CancelFunc cancel_all = [weak, cancel] {
    cancel();
    if (auto c = weak.lock()) {
      if (c->timer_id_ != 0) TimerService::Global().Cancel(c->timer_id_);
    }
  };
  return {child, cancel_all};
}

std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Error SleepFor(const Ctx& ctx, Clock::duration d) {
  if (ctx->WaitFor(d)) return ctx->Err();
  return Error();
}

}  // namespace base
