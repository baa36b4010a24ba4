// The Linux layer: X11 for the windows, AT-SPI2 for the accessibility tree,
// libpng for the images. See x11.h and atspi.h for how each question is
// answered.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "base/fd.h"
#include "window_context/linux/atspi.h"
#include "window_context/linux/png.h"
#include "window_context/linux/x11.h"
#include "window_context/platform.h"

extern char** environ;

namespace window_context {

namespace {

using linux_layer::AtspiSession;
using linux_layer::X11Display;

// How long the accessibility calls of one run may take in all: the text
// walk's 8 s and some room for finding the application and its window.
constexpr std::chrono::seconds kAccessibilityBudget{10};

std::optional<std::string> ReadLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// The program a process runs: the name of its executable, else its command
// name.
std::optional<std::string> ProcessName(int32_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  if (std::optional<std::string> exe = ReadLink(dir + "/exe")) {
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe->size() > kDeleted.size() && exe->compare(exe->size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
      exe->resize(exe->size() - kDeleted.size());
    }
    size_t slash = exe->find_last_of('/');
    std::string name = slash == std::string::npos ? *exe : exe->substr(slash + 1);
    if (!name.empty()) return name;
  }
  std::ifstream comm(dir + "/comm");
  std::string name;
  if (comm && std::getline(comm, name) && !name.empty()) return name;
  return std::nullopt;
}

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Linux has no responsibility to disclaim; the program still re-executes its
// own image once, as on macOS.
class LinuxExec : public DisclaimedExec {
 public:
  base::Error Exec(const std::string& path, const std::vector<std::string>& argv) override {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execve(path.c_str(), args.data(), environ);
    return base::SysError("exec " + path, errno);
  }
};

class LinuxPlatform : public Platform {
 public:
  std::optional<std::string> GetEnv(const std::string& name) override {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }
  void SetEnv(const std::string& name, const std::string& value) override { ::setenv(name.c_str(), value.c_str(), 1); }
  void UnsetEnv(const std::string& name) override { ::unsetenv(name.c_str()); }

  std::optional<std::string> ExecutablePath() override {
    // The running image itself, even when its file was moved or replaced.
    if (::access("/proc/self/exe", X_OK) != 0) return std::nullopt;
    return std::string("/proc/self/exe");
  }
  std::unique_ptr<DisclaimedExec> PrepareDisclaimedExec() override { return std::make_unique<LinuxExec>(); }

  bool AccessibilityTrusted() override {
    AtspiSession* session = Atspi(std::chrono::milliseconds(1000));
    return session != nullptr && session->RegistryReachable();
  }
  bool ScreenCaptureAllowed() override { return Display() != nullptr; }
  // Nothing to ask for: both answers depend on what the session runs.
  void RequestScreenCapture() override {}
  void RequestAccessibility() override {}

  std::optional<FrontmostApp> FrontmostApplication() override {
    X11Display* d = Display();
    if (d == nullptr) return std::nullopt;
    active_ = d->ActiveWindow();
    if (!active_) return std::nullopt;
    FrontmostApp app;
    std::optional<int32_t> pid = d->WindowPid(*active_);
    app.pid = pid.value_or(-1);
    // A pid names a process of this machine only.
    std::optional<std::string> machine = d->ClientMachine(*active_);
    if (pid && (!machine || *machine == HostName())) app.name = ProcessName(*pid);
    if (!app.name) app.name = d->WindowInstanceName(*active_);
    app.bundle_id = d->WindowClassName(*active_);
    app.window_title = d->WindowTitle(*active_);
    // Tests break the connection here, between two steps of a capture.
    if (const char* hook = std::getenv("WINDOW_CONTEXT_TEST_BREAK_X"); hook && std::string(hook) == "after-frontmost") {
      d->BreakConnectionForTest();
    }
    return app;
  }

  std::optional<std::vector<WindowRecord>> OnScreenWindows() override {
    X11Display* d = Display();
    if (d == nullptr) return std::nullopt;
    return d->Windows(active_);
  }

  bool WindowCaptureSupported() override { return Display() != nullptr; }

  std::optional<std::string> WindowSystemLost() override {
    if (display_ == nullptr || !display_->ConnectionLost()) return std::nullopt;
    return "the connection to the X server was lost";
  }

  void CaptureWindow(int64_t window_id, CaptureDone done) override {
    std::optional<std::string> png;
    if (X11Display* d = Display()) {
      if (std::optional<linux_layer::RgbaImage> image = d->Capture(static_cast<X11Display::WindowId>(window_id))) {
        png = linux_layer::EncodePNG(*image);
      }
    }
    done(std::move(png));
  }

  std::optional<std::string> ApplicationIconPNG() override {
    X11Display* d = Display();
    if (d == nullptr || !active_) return std::nullopt;
    std::optional<linux_layer::RgbaImage> icon = d->Icon(*active_);
    if (!icon) return std::nullopt;
    return linux_layer::EncodePNG(*icon);
  }

  AXElementPtr ApplicationElement(int32_t pid, std::chrono::milliseconds messaging_timeout) override {
    AtspiSession* session = Atspi(messaging_timeout);
    if (session == nullptr) return nullptr;
    return session->Application(pid);
  }

 private:
  X11Display* Display() {
    if (!display_tried_) {
      display_tried_ = true;
      display_ = X11Display::Open();
    }
    return display_.get();
  }

  AtspiSession* Atspi(std::chrono::milliseconds messaging_timeout) {
    if (!atspi_tried_) {
      atspi_tried_ = true;
      X11Display* d = Display();
      atspi_ = AtspiSession::Connect(d != nullptr && d->RootHasProperty("AT_SPI_BUS"), messaging_timeout,
                                     kAccessibilityBudget);
    }
    return atspi_.get();
  }

  bool display_tried_ = false;
  std::unique_ptr<X11Display> display_;
  std::optional<X11Display::WindowId> active_;
  bool atspi_tried_ = false;
  std::unique_ptr<AtspiSession> atspi_;
};

}  // namespace

std::unique_ptr<Platform> MakeNativePlatform() { return std::make_unique<LinuxPlatform>(); }

}  // namespace window_context
