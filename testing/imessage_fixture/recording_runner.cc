#include "testing/imessage_fixture/recording_runner.h"

namespace parleyd::fakes {

base::Result<std::string> RecordingRunner::Run(const base::Ctx&, const std::string& script) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_.push_back(script);
  cv_.notify_all();
  if (failure_) return failure_;
  return std::string();
}

void RecordingRunner::SetFailure(base::Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  failure_ = std::move(err);
}

std::vector<std::string> RecordingRunner::Scripts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return scripts_;
}

bool RecordingRunner::WaitForScripts(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return scripts_.size() >= n; });
}

}  // namespace parleyd::fakes
