// Platform is everything window-context asks of the desktop it runs on: the
// frontmost application, the on-screen window list, a window screenshot, the
// application's icon, its accessibility tree, the two privacy permissions and
// the re-execution of the program itself. The capture core (capture.h) makes
// every decision; a platform layer only answers these questions. The macOS
// layer (mac/) uses AppKit, Core Graphics, the Accessibility API and
// ScreenCaptureKit; the Linux layer (linux/) uses X11 and AT-SPI; tests use a
// substitute.
//
// Accessibility elements are modelled on the macOS API: an element answers
// attribute reads by name ("AXTitle", "AXChildren", ...) with a typed value or
// nothing. A layer maps its own tree onto these names.
//
// Thread safety: the core calls a Platform and its elements from one thread
// only. The one exception is CaptureWindow's completion, which the layer may
// run on any thread, at most once, even after the core stopped waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace window_context {

class AXElement;
using AXElementPtr = std::shared_ptr<AXElement>;

// The value of one accessibility attribute. kMissing: the attribute could not
// be read (absent, unsupported, timed out, no permission); kOther: it was read
// but holds a type the program does not use (a number, a point, a list that
// holds something other than elements).
struct AXValue {
  enum class Kind { kMissing, kString, kElement, kElementList, kOther };
  Kind kind = Kind::kMissing;
  std::string text;                   // kString, UTF-8
  AXElementPtr element;               // kElement
  std::vector<AXElementPtr> elements;  // kElementList

  static AXValue Missing() { return {}; }
  static AXValue String(std::string s) {
    AXValue v;
    v.kind = Kind::kString;
    v.text = std::move(s);
    return v;
  }
  static AXValue Element(AXElementPtr e) {
    AXValue v;
    v.kind = Kind::kElement;
    v.element = std::move(e);
    return v;
  }
  static AXValue ElementList(std::vector<AXElementPtr> list) {
    AXValue v;
    v.kind = Kind::kElementList;
    v.elements = std::move(list);
    return v;
  }
  static AXValue Other() {
    AXValue v;
    v.kind = Kind::kOther;
    return v;
  }
};

class AXElement {
 public:
  virtual ~AXElement() = default;
  // Reads one attribute (the names of the macOS Accessibility API).
  virtual AXValue Attribute(const std::string& name) = 0;
};

// One entry of the on-screen window list, front to back. A member is empty
// when the window system gave it with another type or not at all.
struct WindowRecord {
  std::optional<int64_t> owner_pid;  // kCGWindowOwnerPID
  std::optional<int64_t> layer;      // kCGWindowLayer; 0 is an ordinary window
  std::optional<int64_t> number;     // kCGWindowNumber
};

struct FrontmostApp {
  int32_t pid = 0;
  std::optional<std::string> name;       // localized name
  std::optional<std::string> bundle_id;  // bundle identifier
  // The active window's title as the window system itself reports it, where
  // it does (X11); macOS leaves it empty and the title comes from the
  // accessibility tree alone.
  std::optional<std::string> window_title;
};

// Spawn attributes prepared to replace the running image with responsibility
// disclaimed. Destroying the object releases the attributes.
class DisclaimedExec {
 public:
  virtual ~DisclaimedExec() = default;
  // Replaces the process image with `path` run with `argv` (argv[0] first)
  // and the current environment. Returns only when that failed.
  virtual base::Error Exec(const std::string& path, const std::vector<std::string>& argv) = 0;
};

// PNG bytes of a window screenshot, or nothing when the capture failed.
using CaptureDone = std::function<void(std::optional<std::string> png)>;

class Platform {
 public:
  virtual ~Platform() = default;

  // ---- environment and re-execution
  virtual std::optional<std::string> GetEnv(const std::string& name) = 0;
  virtual void SetEnv(const std::string& name, const std::string& value) = 0;
  virtual void UnsetEnv(const std::string& name) = 0;
  // The absolute path of the running image as the system reports it (never
  // argv[0]); empty when it cannot be learned.
  virtual std::optional<std::string> ExecutablePath() = 0;
  // Spawn attributes with responsibility disclaimed and the replace-image
  // flag set; null when the system has no way to disclaim or a step failed.
  virtual std::unique_ptr<DisclaimedExec> PrepareDisclaimedExec() = 0;

  // ---- permissions
  virtual bool AccessibilityTrusted() = 0;   // AXIsProcessTrusted
  virtual bool ScreenCaptureAllowed() = 0;   // CGPreflightScreenCaptureAccess
  virtual void RequestScreenCapture() = 0;   // CGRequestScreenCaptureAccess
  virtual void RequestAccessibility() = 0;   // AXIsProcessTrustedWithOptions(prompt)

  // ---- applications and windows
  virtual std::optional<FrontmostApp> FrontmostApplication() = 0;
  // Window list, front to back; empty when it cannot be read.
  virtual std::optional<std::vector<WindowRecord>> OnScreenWindows() = 0;
  // False where window screenshots are not available (macOS before 14).
  virtual bool WindowCaptureSupported() = 0;
  // Starts a screenshot of one window and calls done exactly once, on any
  // thread, possibly before returning.
  virtual void CaptureWindow(int64_t window_id, CaptureDone done) = 0;
  // The frontmost application's icon (the one FrontmostApplication last
  // returned) as PNG bytes; empty when it has none or encoding failed.
  virtual std::optional<std::string> ApplicationIconPNG() = 0;

  // ---- accessibility
  // The application's element with its messaging timeout set; null when the
  // accessibility tree cannot be reached at all.
  virtual AXElementPtr ApplicationElement(int32_t pid, std::chrono::milliseconds messaging_timeout) = 0;

  // ---- failures
  // Set once the connection to the window system broke during the run (an
  // X server that went away): what happened. The capture then answers with
  // a "display-lost" error instead of a result built from failed calls.
  virtual std::optional<std::string> WindowSystemLost() { return std::nullopt; }

  // ---- time
  virtual std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }
};

// The layer of the platform the program was built for.
std::unique_ptr<Platform> MakeNativePlatform();

}  // namespace window_context
