// The macOS layer: AppKit for the frontmost application and its icon, Core
// Graphics for the window list and the screen-recording permission,
// ScreenCaptureKit (macOS 14 or later) for the window screenshot, and the
// Accessibility API for the window's title, document and text. Built with
// ARC. Every decision is the core's (capture.h); this file only answers.
#import <AppKit/AppKit.h>
#import <ApplicationServices/ApplicationServices.h>
#import <CoreGraphics/CoreGraphics.h>
#import <ScreenCaptureKit/ScreenCaptureKit.h>

#include <crt_externs.h>
#include <dlfcn.h>
#include <mach-o/dyld.h>
#include <spawn.h>
#include <stdlib.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "base/fd.h"
#include "window_context/platform.h"

namespace window_context {

namespace {

// posix_spawn flag: replace the current process image instead of creating a
// new process.
constexpr short kSpawnSetExec = 64;

std::optional<std::string> StringOf(CFTypeRef value) {
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) return std::nullopt;
  NSString* s = (__bridge NSString*)value;
  const char* utf8 = s.UTF8String;
  if (utf8 == nullptr) return std::nullopt;
  return std::string(utf8);
}

std::optional<std::string> StringOf(NSString* s) {
  if (s == nil) return std::nullopt;
  return StringOf((__bridge CFTypeRef)s);
}

std::optional<int64_t> NumberOf(CFTypeRef value) {
  if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID()) return std::nullopt;
  int64_t out = 0;
  if (!CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &out)) return std::nullopt;
  return out;
}

std::optional<std::string> EncodePNG(CGImageRef image) {
  if (image == nullptr) return std::nullopt;
  NSBitmapImageRep* rep = [[NSBitmapImageRep alloc] initWithCGImage:image];
  if (rep == nil) return std::nullopt;
  NSData* data = [rep representationUsingType:NSBitmapImageFileTypePNG properties:@{}];
  if (data == nil) return std::nullopt;
  return std::string(static_cast<const char*>(data.bytes), data.length);
}

class MacElement : public AXElement {
 public:
  // Retains ref.
  explicit MacElement(AXUIElementRef ref) : ref_(static_cast<AXUIElementRef>(CFRetain(ref))) {}
  ~MacElement() override { CFRelease(ref_); }
  MacElement(const MacElement&) = delete;
  MacElement& operator=(const MacElement&) = delete;

  AXValue Attribute(const std::string& name) override {
    CFStringRef attribute = CFStringCreateWithCString(nullptr, name.c_str(), kCFStringEncodingUTF8);
    if (attribute == nullptr) return AXValue::Missing();
    CFTypeRef value = nullptr;
    AXError err = AXUIElementCopyAttributeValue(ref_, attribute, &value);
    CFRelease(attribute);
    if (err != kAXErrorSuccess || value == nullptr) return AXValue::Missing();
    AXValue out = Convert(value);
    CFRelease(value);
    return out;
  }

 private:
  static AXValue Convert(CFTypeRef value) {
    CFTypeID type = CFGetTypeID(value);
    if (type == CFStringGetTypeID()) {
      std::optional<std::string> s = StringOf(value);
      return s ? AXValue::String(*s) : AXValue::Other();
    }
    if (type == AXUIElementGetTypeID()) {
      return AXValue::Element(std::make_shared<MacElement>(static_cast<AXUIElementRef>(value)));
    }
    if (type == CFArrayGetTypeID()) {
      CFArrayRef array = static_cast<CFArrayRef>(value);
      std::vector<AXElementPtr> elements;
      for (CFIndex i = 0, n = CFArrayGetCount(array); i < n; i++) {
        CFTypeRef item = CFArrayGetValueAtIndex(array, i);
        // A list of elements only when every item is one.
        if (item == nullptr || CFGetTypeID(item) != AXUIElementGetTypeID()) return AXValue::Other();
        elements.push_back(std::make_shared<MacElement>(static_cast<AXUIElementRef>(item)));
      }
      return AXValue::ElementList(std::move(elements));
    }
    return AXValue::Other();
  }

  AXUIElementRef ref_;
};

using SetDisclaim = int (*)(posix_spawnattr_t*, int);

class MacExec : public DisclaimedExec {
 public:
  ~MacExec() override {
    if (initialized_) posix_spawnattr_destroy(&attr_);
  }

  // Spawn attributes that disclaim responsibility and replace the image;
  // null when the system lacks the function or a step fails.
  static std::unique_ptr<MacExec> Prepare() {
    void* self = dlopen(nullptr, RTLD_NOW);
    if (self == nullptr) return nullptr;
    auto disclaim = reinterpret_cast<SetDisclaim>(dlsym(self, "responsibility_spawnattrs_setdisclaim"));
    dlclose(self);
    if (disclaim == nullptr) return nullptr;
    auto exec = std::unique_ptr<MacExec>(new MacExec());
    if (posix_spawnattr_init(&exec->attr_) != 0) return nullptr;
    exec->initialized_ = true;
    if (disclaim(&exec->attr_, 1) != 0) return nullptr;
    if (posix_spawnattr_setflags(&exec->attr_, kSpawnSetExec) != 0) return nullptr;
    return exec;
  }

  base::Error Exec(const std::string& path, const std::vector<std::string>& argv) override {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, path.c_str(), nullptr, &attr_, args.data(), *_NSGetEnviron());
    return base::SysError("posix_spawn " + path, rc);
  }

 private:
  MacExec() = default;
  posix_spawnattr_t attr_{};
  bool initialized_ = false;
};

class MacPlatform : public Platform {
 public:
  std::optional<std::string> GetEnv(const std::string& name) override {
    const char* v = getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }
  void SetEnv(const std::string& name, const std::string& value) override { setenv(name.c_str(), value.c_str(), 1); }
  void UnsetEnv(const std::string& name) override { unsetenv(name.c_str()); }

  std::optional<std::string> ExecutablePath() override {
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string path(size, '\0');
    if (size == 0 || _NSGetExecutablePath(path.data(), &size) != 0) return std::nullopt;
    path.resize(strnlen(path.c_str(), path.size()));
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
    return std::string(resolved);
  }
  std::unique_ptr<DisclaimedExec> PrepareDisclaimedExec() override { return MacExec::Prepare(); }

  bool AccessibilityTrusted() override { return AXIsProcessTrusted(); }
  bool ScreenCaptureAllowed() override {
    ConnectWindowServer();
    return CGPreflightScreenCaptureAccess();
  }
  void RequestScreenCapture() override {
    ConnectWindowServer();
    CGRequestScreenCaptureAccess();
  }
  void RequestAccessibility() override {
    NSDictionary* options = @{(__bridge NSString*)kAXTrustedCheckOptionPrompt : @YES};
    AXIsProcessTrustedWithOptions((__bridge CFDictionaryRef)options);
  }

  std::optional<FrontmostApp> FrontmostApplication() override {
    app_ = NSWorkspace.sharedWorkspace.frontmostApplication;
    if (app_ == nil) return std::nullopt;
    FrontmostApp out;
    out.pid = app_.processIdentifier;
    out.name = StringOf(app_.localizedName);
    out.bundle_id = StringOf(app_.bundleIdentifier);
    return out;
  }

  std::optional<std::vector<WindowRecord>> OnScreenWindows() override {
    ConnectWindowServer();
    CFArrayRef list = CGWindowListCopyWindowInfo(kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements,
                                                 kCGNullWindowID);
    if (list == nullptr) return std::nullopt;
    std::vector<WindowRecord> records;
    for (CFIndex i = 0, n = CFArrayGetCount(list); i < n; i++) {
      CFTypeRef item = CFArrayGetValueAtIndex(list, i);
      if (item == nullptr || CFGetTypeID(item) != CFDictionaryGetTypeID()) continue;
      CFDictionaryRef info = static_cast<CFDictionaryRef>(item);
      WindowRecord r;
      r.owner_pid = NumberOf(CFDictionaryGetValue(info, kCGWindowOwnerPID));
      r.layer = NumberOf(CFDictionaryGetValue(info, kCGWindowLayer));
      r.number = NumberOf(CFDictionaryGetValue(info, kCGWindowNumber));
      records.push_back(r);
    }
    CFRelease(list);
    return records;
  }

  bool WindowCaptureSupported() override {
    if (@available(macOS 14.0, *)) return true;
    return false;
  }

  void CaptureWindow(int64_t window_id, CaptureDone done) override {
    ConnectWindowServer();
    if (@available(macOS 14.0, *)) {
      [SCShareableContent
          getShareableContentExcludingDesktopWindows:NO
                                 onScreenWindowsOnly:YES
                                   completionHandler:^(SCShareableContent* content, NSError* error) {
                                     if (error != nil || content == nil) {
                                       done(std::nullopt);
                                       return;
                                     }
                                     SCWindow* target = nil;
                                     for (SCWindow* w in content.windows) {
                                       if (static_cast<int64_t>(w.windowID) == window_id) {
                                         target = w;
                                         break;
                                       }
                                     }
                                     if (target == nil) {
                                       done(std::nullopt);
                                       return;
                                     }
                                     Capture(target, done);
                                   }];
      return;
    }
    done(std::nullopt);
  }

  std::optional<std::string> ApplicationIconPNG() override {
    if (app_ == nil) return std::nullopt;
    NSImage* icon = app_.icon;
    if (icon == nil) return std::nullopt;
    CGImageRef image = [icon CGImageForProposedRect:nullptr context:nil hints:nil];
    return EncodePNG(image);
  }

  AXElementPtr ApplicationElement(int32_t pid, std::chrono::milliseconds messaging_timeout) override {
    AXUIElementRef app = AXUIElementCreateApplication(pid);
    if (app == nullptr) return nullptr;
    AXUIElementSetMessagingTimeout(app, static_cast<float>(messaging_timeout.count()) / 1000.0f);
    auto element = std::make_shared<MacElement>(app);
    CFRelease(app);
    return element;
  }

 private:
  // A command-line program has no WindowServer connection until a Core
  // Graphics call makes one; the capture and permission calls misreport
  // (no windows, no permission) without it. CGMainDisplayID() makes it and
  // is cheap, so it runs once before any of them.
  static void ConnectWindowServer() {
    static const CGDirectDisplayID main_display = CGMainDisplayID();
    (void)main_display;
  }

  API_AVAILABLE(macos(14.0)) static void Capture(SCWindow* window, CaptureDone done) {
    SCContentFilter* filter = [[SCContentFilter alloc] initWithDesktopIndependentWindow:window];
    SCStreamConfiguration* config = [[SCStreamConfiguration alloc] init];
    const double scale = filter.pointPixelScale;
    const long width = static_cast<long>(window.frame.size.width * scale);
    const long height = static_cast<long>(window.frame.size.height * scale);
    config.width = static_cast<size_t>(width < 1 ? 1 : width);
    config.height = static_cast<size_t>(height < 1 ? 1 : height);
    config.showsCursor = NO;
    config.captureResolution = SCCaptureResolutionBest;
    [SCScreenshotManager captureImageWithFilter:filter
                                  configuration:config
                              completionHandler:^(CGImageRef image, NSError* error) {
                                if (error != nil || image == nullptr) {
                                  done(std::nullopt);
                                  return;
                                }
                                done(EncodePNG(image));
                              }];
  }

  NSRunningApplication* app_ = nil;
};

}  // namespace

std::unique_ptr<Platform> MakeNativePlatform() { return std::make_unique<MacPlatform>(); }

}  // namespace window_context
