// The per-peer send quota of the WeChat transport: at most `per` sends to one
// peer within a sliding window of length `win`. The platform limits what a
// bot pushes on its own, so a peer's window is dropped (the full quota is back)
// whenever that peer writes.
//
// Thread safety: every operation takes the quota's mutex. CanSend followed by
// RecordSend is not one atomic step: two concurrent sends to one peer at the
// limit may both pass the check.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"

namespace parleyd::wechat {

class Quota {
 public:
  // per <= 0 means 10; win <= 0 means 24 h; a null clock is the real one.
  Quota(int per, base::Clock::duration win, std::shared_ptr<base::TimeSource> clock = nullptr);

  // True when the peer has no window or fewer than per sends remain in it.
  bool CanSend(const std::string& peer);
  // Appends the current time to the peer's window.
  void RecordSend(const std::string& peer);
  // Drops the peer's window.
  void OnInbound(const std::string& peer);
  // per minus the sends in the window, never below 0.
  int Remaining(const std::string& peer);

  int per() const { return per_; }
  base::Clock::duration window() const { return win_; }

 private:
  // Keeps only the times strictly later than now - win.
  void pruneLocked(std::deque<base::Clock::time_point>& times, base::Clock::time_point now) const;

  const int per_;
  const base::Clock::duration win_;
  const std::shared_ptr<base::TimeSource> clock_;
  std::mutex mu_;
  std::map<std::string, std::deque<base::Clock::time_point>> state_;
};

}  // namespace parleyd::wechat
