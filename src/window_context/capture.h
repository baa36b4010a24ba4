// The capture core of window-context: the command line, the three modes
// (check permissions, request permissions, capture), the capture flow and the
// one JSON object each run prints.
//
// A run parses every argument before it acts, so an unknown argument fails
// even next to a permissions option. Capture asks the Platform for the
// frontmost application, writes its window's screenshot and its icon as
// capture.png and icon.png into the output directory (created 0700 when
// missing; each file written 0600 and replaced atomically), and reads the
// window's title, document and text through the accessibility tree. Only the
// conditions of the failure codes below fail a run; every other problem leaves
// its field empty or null. The screenshot wait is bounded (capture_timeout).
//
// Output: one compact JSON object and a line feed, on standard output only.
//   result:      {"ok":true,"appName":..,"bundleId":..,"windowTitle":..,
//                 "documentPath":..,"axText":..,"pngPath":..,"iconPath":..}
//   failure:     {"ok":false,"error":<code>,"message":<text>}   (exit 1)
//   permissions: {"accessibility":<bool>,"screenRecording":<bool>}
// Failure codes: "bad-args", "no-frontmost", "self-capture", "json-encode".
//
// Thread safety: Run and ReexecDisclaimedIfNeeded use the Platform from the
// calling thread only; call them from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "window_context/ax_text.h"
#include "window_context/platform.h"

namespace window_context {

// Set to "1" before the program re-executes itself; a caller leaves it unset.
inline constexpr char kDisclaimedEnv[] = "ORLIX_CU_DISCLAIMED";
inline constexpr char kEncodeFailure[] =
    "{\"ok\":false,\"error\":\"json-encode\",\"message\":\"failed to encode result\"}\n";

struct Options {
  std::optional<std::string> out_dir;  // "--out-dir"
  bool no_screenshot = false;          // "--no-screenshot"
  std::optional<int32_t> exclude_pid;  // "--exclude-pid"
  bool check_permissions = false;      // "--check-permissions"
  bool request_permissions = false;    // "--request-permissions"
};

struct ParsedArgs {
  Options options;
  std::optional<std::string> unknown;  // the first argument that is no option
};

// Parses the arguments (without the program path). Later options override
// earlier ones; "--out-dir" and "--exclude-pid" consume the next argument
// whatever it looks like, and set nothing when they come last.
ParsedArgs ParseArguments(const std::vector<std::string>& args);

// A decimal 32-bit integer with an optional leading "+" or "-", nothing else.
std::optional<int32_t> ParseInt32(std::string_view s);

// What the process prints (the JSON text and its line feed) and its exit
// status.
struct Output {
  std::string text;
  int exit_code = 0;
};

// Encodes the object; when encoding fails, the fixed "json-encode" text with
// the exit status the object was meant to carry.
Output Emit(const base::OJson& object, int exit_code);
// The same with the encoding done by the caller (nothing: it failed).
Output EmitEncoded(const std::optional<std::string>& encoded, int exit_code);
Output Fail(std::string_view code, std::string_view message);

struct RunLimits {
  WalkLimits walk;
  std::chrono::milliseconds capture_timeout{10000};
  std::chrono::milliseconds messaging_timeout{1000};
};

// One run with the arguments without the program path.
Output Run(Platform& platform, const std::vector<std::string>& args, const RunLimits& limits = {});

// The number of the first ordinary window (layer 0) of pid, front to back.
std::optional<int64_t> FrontWindowID(const std::vector<WindowRecord>& windows, int32_t pid);

// Captures one window and waits at most `timeout` for it; nothing when the
// capture failed or did not finish in time.
std::optional<std::string> CaptureWindowPNG(Platform& platform, int64_t window_id,
                                            std::chrono::milliseconds timeout);

// Replaces the running process by itself with responsibility disclaimed, once:
// the re-executed program finds kDisclaimedEnv set to "1" and goes on. The
// image re-executed is the one the system says is running, never argv[0]
// taken as a path; argv (program path first) is passed on as given. Returns
// when nothing was done or the attempt failed.
void ReexecDisclaimedIfNeeded(Platform& platform, const std::vector<std::string>& argv);

}  // namespace window_context
