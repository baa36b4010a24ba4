// FakeTime lives apart from the real clock so that programs, which use only
// RealTime(), do not carry it.
#include "base/clock.h"

namespace base {

FakeTime::FakeTime() : FakeTime(std::chrono::system_clock::now()) {}

FakeTime::FakeTime(SysTime wall_start) : start_(Clock::now()), wall_start_(wall_start), now_(start_) {}

Clock::time_point FakeTime::Now() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

SysTime FakeTime::WallNow() {
  std::lock_guard<std::mutex> lock(mu_);
  return wall_start_ + std::chrono::duration_cast<SysTime::duration>(now_ - start_);
}

Error FakeTime::Sleep(const Ctx& ctx, Clock::duration d) {
  Subscription sub = ctx->OnCancel([this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  const auto until = now_ + d;
  sleepers_++;
  cv_.notify_all();
  cv_.wait(lock, [&] { return now_ >= until || ctx->Done(); });
  sleepers_--;
  if (now_ >= until) return Error();
  return ctx->Err();
}

void FakeTime::Advance(Clock::duration d) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
  }
  cv_.notify_all();
}

void FakeTime::SetSinceStart(Clock::duration d) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (start_ + d > now_) now_ = start_ + d;
  }
  cv_.notify_all();
}

bool FakeTime::WaitForSleepers(int n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

}  // namespace base
