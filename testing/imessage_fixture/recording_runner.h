// RecordingRunner: the test substitute for the iMessage transport's script
// runner. It records every AppleScript text instead of running osascript, and
// can be told to fail.
//
// Thread safety: safe for concurrent use; WaitForScripts blocks until enough
// scripts were recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "parleyd/transport/imessage/applescript.h"

namespace parleyd::fakes {

class RecordingRunner : public imessage::ScriptRunner {
 public:
  base::Result<std::string> Run(const base::Ctx& ctx, const std::string& script) override;

  // Later runs fail with this error (success: they succeed again).
  void SetFailure(base::Error err);
  std::vector<std::string> Scripts() const;
  // Waits until at least n scripts were run; false after the timeout.
  bool WaitForScripts(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> scripts_;
  base::Error failure_;
};

}  // namespace parleyd::fakes
