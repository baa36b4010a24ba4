// FakePlatform is a scriptable substitute of window_context::Platform for the
// capture core's tests, and FakeElement a scriptable accessibility element.
//
// A test fills in the public members, runs the core and then reads the
// recorded calls. The clock advances by `tick` on every Now() call, and by
// `read_cost` on every attribute read of a FakeElement built with the
// platform's clock, so deadlines can be reached without waiting.
//
// Thread safety: used from the test's thread, except that a capture
// completion may run on a thread of its own (capture_mode kLate).
#pragma once

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "window_context/platform.h"

namespace window_context::testing {

class FakeClock {
 public:
  std::chrono::steady_clock::time_point now{};
  std::chrono::nanoseconds read_cost{0};
};

class FakeElement : public AXElement {
 public:
  explicit FakeElement(std::string id = "", std::shared_ptr<FakeClock> clock = nullptr)
      : id(std::move(id)), clock_(std::move(clock)) {}

  AXValue Attribute(const std::string& name) override {
    reads.push_back(name);
    if (clock_) clock_->now += clock_->read_cost;
    auto it = attributes.find(name);
    if (it == attributes.end()) return AXValue::Missing();
    return it->second;
  }

  FakeElement& Set(const std::string& name, AXValue v) {
    attributes[name] = std::move(v);
    return *this;
  }
  FakeElement& Str(const std::string& name, std::string s) { return Set(name, AXValue::String(std::move(s))); }
  FakeElement& Children(std::vector<std::shared_ptr<FakeElement>> kids) {
    std::vector<AXElementPtr> list(kids.begin(), kids.end());
    return Set("AXChildren", AXValue::ElementList(std::move(list)));
  }

  std::string id;
  std::map<std::string, AXValue> attributes;
  std::vector<std::string> reads;

 private:
  std::shared_ptr<FakeClock> clock_;
};

class FakeExec : public DisclaimedExec {
 public:
  struct Log {
    std::vector<std::pair<std::string, std::vector<std::string>>> calls;
    std::optional<std::string> env_at_exec;  // kDisclaimedEnv when Exec ran
    bool destroyed = false;
  };
  FakeExec(std::shared_ptr<Log> log, std::map<std::string, std::string>* env) : log_(std::move(log)), env_(env) {}
  ~FakeExec() override { log_->destroyed = true; }
  base::Error Exec(const std::string& path, const std::vector<std::string>& argv) override {
    log_->calls.emplace_back(path, argv);
    auto it = env_->find("ORLIX_CU_DISCLAIMED");
    if (it != env_->end()) log_->env_at_exec = it->second;
    return base::Error::New("exec failed");
  }

 private:
  std::shared_ptr<Log> log_;
  std::map<std::string, std::string>* env_;
};

class FakePlatform : public Platform {
 public:
  enum class CaptureMode { kImmediate, kThread, kNever, kLate };

  // ---- script
  std::map<std::string, std::string> env;
  std::optional<std::string> executable_path = "/opt/wc/bin/window-context";
  bool can_disclaim = true;
  bool accessibility = false;
  bool screen_recording = false;
  // Grants the permissions when they are requested.
  bool requests_grant = false;
  std::optional<FrontmostApp> app;
  std::optional<std::vector<WindowRecord>> windows = std::vector<WindowRecord>{};
  bool capture_supported = true;
  CaptureMode capture_mode = CaptureMode::kImmediate;
  std::optional<std::string> capture_png = std::string("\x89PNG capture");
  std::optional<std::string> icon_png = std::string("\x89PNG icon");
  AXElementPtr ax_app;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::chrono::nanoseconds tick{0};
  // The window system is reported lost once `lost_after_call` platform
  // calls were made (nullopt: never).
  std::optional<size_t> lost_after_call;

  // ---- record
  std::shared_ptr<FakeExec::Log> exec_log = std::make_shared<FakeExec::Log>();
  std::vector<std::string> calls;
  std::vector<int64_t> captured_ids;
  std::optional<int32_t> ax_pid;
  std::optional<std::chrono::milliseconds> ax_timeout;
  std::thread late_thread;

  ~FakePlatform() override { CompleteLateCapture(); }

  // kLate: lets the pending capture complete now (on its own thread) and
  // waits until it has.
  void CompleteLateCapture() {
    if (!late_thread.joinable()) return;
    if (capture_mode == CaptureMode::kLate) release_late_.set_value();
    late_thread.join();
  }

  std::optional<std::string> GetEnv(const std::string& name) override {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
  void SetEnv(const std::string& name, const std::string& value) override { env[name] = value; }
  void UnsetEnv(const std::string& name) override { env.erase(name); }
  std::optional<std::string> ExecutablePath() override { return executable_path; }
  std::unique_ptr<DisclaimedExec> PrepareDisclaimedExec() override {
    calls.push_back("PrepareDisclaimedExec");
    if (!can_disclaim) return nullptr;
    return std::make_unique<FakeExec>(exec_log, &env);
  }

  bool AccessibilityTrusted() override {
    calls.push_back("AccessibilityTrusted");
    return accessibility;
  }
  bool ScreenCaptureAllowed() override {
    calls.push_back("ScreenCaptureAllowed");
    return screen_recording;
  }
  void RequestScreenCapture() override {
    calls.push_back("RequestScreenCapture");
    if (requests_grant) screen_recording = true;
  }
  void RequestAccessibility() override {
    calls.push_back("RequestAccessibility");
    if (requests_grant) accessibility = true;
  }

  std::optional<FrontmostApp> FrontmostApplication() override {
    calls.push_back("FrontmostApplication");
    return app;
  }
  std::optional<std::vector<WindowRecord>> OnScreenWindows() override {
    calls.push_back("OnScreenWindows");
    return windows;
  }
  bool WindowCaptureSupported() override { return capture_supported; }
  void CaptureWindow(int64_t window_id, CaptureDone done) override {
    calls.push_back("CaptureWindow");
    captured_ids.push_back(window_id);
    switch (capture_mode) {
      case CaptureMode::kImmediate:
        done(capture_png);
        break;
      case CaptureMode::kThread:
        late_thread = std::thread([done = std::move(done), png = capture_png] { done(png); });
        break;
      case CaptureMode::kNever:
        break;
      case CaptureMode::kLate:
        // Completes on another thread once the test says so.
        late_thread = std::thread([done = std::move(done), png = capture_png,
                                   released = release_late_.get_future()]() mutable {
          released.wait();
          done(png);
        });
        break;
    }
  }
  std::optional<std::string> ApplicationIconPNG() override {
    calls.push_back("ApplicationIconPNG");
    return icon_png;
  }
  AXElementPtr ApplicationElement(int32_t pid, std::chrono::milliseconds messaging_timeout) override {
    calls.push_back("ApplicationElement");
    ax_pid = pid;
    ax_timeout = messaging_timeout;
    return ax_app;
  }
  std::optional<std::string> WindowSystemLost() override {
    if (!lost_after_call || calls.size() < *lost_after_call) return std::nullopt;
    return std::string("the connection to the window system was lost");
  }
  std::chrono::steady_clock::time_point Now() override {
    clock->now += tick;
    return clock->now;
  }

 private:
  std::promise<void> release_late_;
};

}  // namespace window_context::testing
