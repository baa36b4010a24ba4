#include "window_context/capture.h"

#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "base/file.h"
#include "base/path.h"

namespace window_context {

namespace {

constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;

base::OJson OrNull(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

// Paths in the result are absolute, so the caller may use them from any
// working directory.
std::string AbsoluteDir(const std::string& dir) {
  if (!dir.empty() && dir.front() == '/') return dir;
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return dir;
  return base::Join(buf, dir);
}

// Writes one image file; its path on success.
std::optional<std::string> WriteImage(const std::string& dir, const char* name, const std::string& png) {
  std::string path = base::Join(dir, name);
  if (base::WriteFileAtomic(path, png, kFileMode, kDirMode)) return std::nullopt;
  return path;
}

Output PermissionsObject(Platform& platform) {
  base::OJson o;
  o["accessibility"] = platform.AccessibilityTrusted();
  o["screenRecording"] = platform.ScreenCaptureAllowed();
  return Emit(o, 0);
}

Output Capture(Platform& platform, const Options& options, const RunLimits& limits) {
  if (!options.out_dir || options.out_dir->empty()) return Fail("bad-args", "missing --out-dir");
  std::optional<FrontmostApp> app = platform.FrontmostApplication();
  if (std::optional<std::string> lost = platform.WindowSystemLost()) return Fail("display-lost", *lost);
  if (!app) return Fail("no-frontmost", "no frontmost application");
  if (options.exclude_pid && *options.exclude_pid == app->pid) {
    return Fail("self-capture", "frontmost application matches --exclude-pid");
  }

  const std::string dir = AbsoluteDir(*options.out_dir);
  // A directory that cannot be made shows later as writes that fail.
  (void)base::MakeDirs(dir, kDirMode);

  std::optional<std::string> png_path;
  if (!options.no_screenshot && platform.WindowCaptureSupported()) {
    std::optional<std::vector<WindowRecord>> windows = platform.OnScreenWindows();
    std::optional<int64_t> window_id = windows ? FrontWindowID(*windows, app->pid) : std::nullopt;
    if (window_id) {
      if (std::optional<std::string> png = CaptureWindowPNG(platform, *window_id, limits.capture_timeout)) {
        png_path = WriteImage(dir, "capture.png", *png);
      }
    }
  }

  std::optional<std::string> icon_path;
  if (std::optional<std::string> icon = platform.ApplicationIconPNG()) {
    icon_path = WriteImage(dir, "icon.png", *icon);
  }

  std::string window_title;
  std::optional<std::string> document_path;
  std::optional<std::string> ax_text;
  if (AXElementPtr ax_app = platform.ApplicationElement(app->pid, limits.messaging_timeout)) {
    if (AXElementPtr window = ResolveTargetWindow(*ax_app)) {
      window_title = AXString(*window, "AXTitle").value_or("");
      document_path = DocumentPathOf(*window);
      ax_text = CollectAXText(window, platform, limits.walk);
    }
  }
  if (app->window_title && !app->window_title->empty()) window_title = *app->window_title;
  // Answers read after the window system went away are not to be trusted.
  if (std::optional<std::string> lost = platform.WindowSystemLost()) return Fail("display-lost", *lost);

  base::OJson result;
  result["ok"] = true;
  result["appName"] = app->name.value_or("");
  result["bundleId"] = app->bundle_id.value_or("");
  result["windowTitle"] = window_title;
  result["documentPath"] = OrNull(document_path);
  result["axText"] = OrNull(ax_text);
  result["pngPath"] = OrNull(png_path);
  result["iconPath"] = OrNull(icon_path);
  return Emit(result, 0);
}

}  // namespace

std::optional<int32_t> ParseInt32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  int64_t value = negative ? -magnitude : magnitude;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(value);
}

ParsedArgs ParseArguments(const std::vector<std::string>& args) {
  ParsedArgs parsed;
  Options& o = parsed.options;
  for (size_t index = 0; index < args.size(); index++) {
    const std::string& arg = args[index];
    if (arg == "--out-dir") {
      if (index + 1 < args.size()) o.out_dir = args[++index];
    } else if (arg == "--no-screenshot") {
      o.no_screenshot = true;
    } else if (arg == "--exclude-pid") {
      if (index + 1 < args.size()) {
        if (std::optional<int32_t> pid = ParseInt32(args[++index])) o.exclude_pid = pid;
      }
    } else if (arg == "--check-permissions") {
      o.check_permissions = true;
    } else if (arg == "--request-permissions") {
      o.request_permissions = true;
    } else {
      parsed.unknown = arg;
      return parsed;
    }
  }
  return parsed;
}

Output EmitEncoded(const std::optional<std::string>& encoded, int exit_code) {
  if (!encoded) return Output{kEncodeFailure, exit_code};
  return Output{*encoded + "\n", exit_code};
}

Output Emit(const base::OJson& object, int exit_code) {
  std::optional<std::string> encoded;
  try {
    encoded = base::EncodeJSON(object);
  } catch (...) {
    encoded.reset();
  }
  return EmitEncoded(encoded, exit_code);
}

Output Fail(std::string_view code, std::string_view message) {
  base::OJson o;
  o["ok"] = false;
  o["error"] = std::string(code);
  o["message"] = std::string(message);
  return Emit(o, 1);
}

std::optional<int64_t> FrontWindowID(const std::vector<WindowRecord>& windows, int32_t pid) {
  for (const WindowRecord& w : windows) {
    if (!w.owner_pid || !w.layer || !w.number) continue;
    if (*w.owner_pid == pid && *w.layer == 0) return *w.number;
  }
  return std::nullopt;
}

std::optional<std::string> CaptureWindowPNG(Platform& platform, int64_t window_id,
                                            std::chrono::milliseconds timeout) {
  // The completion may come after the wait gave up, so the box it fills is
  // shared with it rather than living on this stack.
  struct Box {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> png;
  };
  auto box = std::make_shared<Box>();
  platform.CaptureWindow(window_id, [box](std::optional<std::string> png) {
    std::lock_guard<std::mutex> lock(box->mu);
    if (box->done) return;
    box->png = std::move(png);
    box->done = true;
    box->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(box->mu);
  if (!box->cv.wait_for(lock, timeout, [&] { return box->done; })) {
    // Later completions find the box closed and drop their image.
    box->done = true;
    return std::nullopt;
  }
  return std::move(box->png);
}

Output Run(Platform& platform, const std::vector<std::string>& args, const RunLimits& limits) {
  ParsedArgs parsed = ParseArguments(args);
  if (parsed.unknown) return Fail("bad-args", "unknown argument: " + *parsed.unknown);
  const Options& options = parsed.options;
  if (options.check_permissions) return PermissionsObject(platform);
  if (options.request_permissions) {
    platform.RequestScreenCapture();
    platform.RequestAccessibility();
    return PermissionsObject(platform);
  }
  return Capture(platform, options, limits);
}

void ReexecDisclaimedIfNeeded(Platform& platform, const std::vector<std::string>& argv) {
  if (platform.GetEnv(kDisclaimedEnv) == "1") return;
  std::unique_ptr<DisclaimedExec> exec = platform.PrepareDisclaimedExec();
  if (!exec) return;
  std::optional<std::string> self = platform.ExecutablePath();
  if (!self || self->empty() || argv.empty()) return;
  platform.SetEnv(kDisclaimedEnv, "1");
  (void)exec->Exec(*self, argv);
  // Still here: the image was not replaced; go on as we are.
  platform.UnsetEnv(kDisclaimedEnv);
}

}  // namespace window_context
