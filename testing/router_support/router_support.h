// Helpers shared by the router's tests: reading the prompt text of an agent
// command, telling a steer from a new prompt, and GatedStore, a session store
// whose reads wait until the test opens its gate (so messages pile up behind a
// turn that is still being prepared).
//
// Thread safety: the functions are pure; GatedStore is safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "parleyd/hostclient/hostclient.h"
#include "parleyd/state/state.h"

namespace parleyd::router::testing_support {

// The "message" of a prompt or steer command; empty for other commands.
inline std::string messageOf(const hostclient::Command& c) {
  if (!c.Data.is_object() || !c.Data.contains("message")) return "";
  return c.Data["message"].get<std::string>();
}

inline bool isSteer(const hostclient::Command& c) {
  return c.Data.is_object() && c.Data.value("streamingBehavior", std::string()) == "steer";
}

class GatedStore : public state::MemoryStore {
 public:
  base::Result<std::optional<state::SessionEntry>> GetSession(const base::Ctx& ctx, const std::string& u,
                                                              const std::string& c) override {
    {
      std::unique_lock<std::mutex> lock(mu_);
      entered_++;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
    }
    return MemoryStore::GetSession(ctx, u, c);
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0;
};

}  // namespace parleyd::router::testing_support
