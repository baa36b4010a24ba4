#include "parleyd/transport/wechat/quota.h"

namespace parleyd::wechat {

Quota::Quota(int per, base::Clock::duration win, std::shared_ptr<base::TimeSource> clock)
    : per_(per > 0 ? per : 10),
      win_(win > base::Clock::duration::zero() ? win : std::chrono::hours(24)),
      clock_(clock ? std::move(clock) : base::RealTime()) {}

void Quota::pruneLocked(std::deque<base::Clock::time_point>& times, base::Clock::time_point now) const {
  while (!times.empty() && !(times.front() > now - win_)) times.pop_front();
}

bool Quota::CanSend(const std::string& peer) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = state_.find(peer);
  if (it == state_.end()) return true;
  pruneLocked(it->second, clock_->Now());
  return static_cast<int>(it->second.size()) < per_;
}

void Quota::RecordSend(const std::string& peer) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = clock_->Now();
  auto& times = state_[peer];
  pruneLocked(times, now);
  times.push_back(now);
}

void Quota::OnInbound(const std::string& peer) {
  std::lock_guard<std::mutex> lock(mu_);
  state_.erase(peer);
}

int Quota::Remaining(const std::string& peer) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = state_.find(peer);
  if (it == state_.end()) return per_;
  pruneLocked(it->second, clock_->Now());
  const int left = per_ - static_cast<int>(it->second.size());
  return left < 0 ? 0 : left;
}

}  // namespace parleyd::wechat
