#include "window_context/capture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/fd.h"
#include "testing/wctx_fake/fake_platform.h"

namespace window_context {
namespace {

using testing::FakeElement;
using testing::FakePlatform;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

// A scratch directory named by its real path: the temporary directory can be
// reached through a symbolic link (TMPDIR under /var/folders is one on
// macOS), and the program reports paths as the system resolves them.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "wctx-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    char resolved[PATH_MAX];
    path_ = ::realpath(tmpl.c_str(), resolved) ? resolved : tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string Slurp(const std::string& path) {
  base::Result<std::string> r = base::ReadFile(path);
  return r.ok() ? *r : "<unreadable>";
}

FrontmostApp Editor() {
  FrontmostApp app;
  app.pid = 4242;
  app.name = "Editor";
  app.bundle_id = "com.example.editor";
  return app;
}

// ---- arguments ---------------------------------------------------------------

TEST(ParseInt32, DecimalWithOptionalSignWithinRange) {
  struct Case {
    const char* in;
    std::optional<int32_t> want;
  };
  const Case cases[] = {
      {"42", 42},
      {"+42", 42},
      {"-7", -7},
      {"007", 7},
      {"0", 0},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 42", std::nullopt},
      {"42 ", std::nullopt},
      {"0x10", std::nullopt},
      {"4.2", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseInt32(c.in), c.want) << '"' << c.in << '"';
}

TEST(ParseArguments, OptionTable) {
  struct Case {
    const char* name;
    Args args;
    std::optional<std::string> out_dir;
    std::optional<int32_t> exclude_pid;
    bool no_screenshot = false;
    bool check = false;
    bool request = false;
    std::optional<std::string> unknown;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}, {}},
      {"out dir", {"--out-dir", "/d"}, "/d", {}},
      {"out dir last sets nothing", {"--out-dir"}, {}, {}},
      {"out dir takes an option-like value", {"--out-dir", "--no-screenshot"}, "--no-screenshot", {}},
      {"later out dir wins", {"--out-dir", "/a", "--out-dir", "/b"}, "/b", {}},
      {"trailing out dir keeps the earlier", {"--out-dir", "/a", "--out-dir"}, "/a", {}},
      {"exclude pid", {"--exclude-pid", "+12"}, {}, 12},
      {"exclude pid not a number is ignored", {"--exclude-pid", "twelve", "--out-dir", "/d"}, "/d", {}},
      {"invalid exclude pid keeps the earlier", {"--exclude-pid", "12", "--exclude-pid", "x"}, {}, 12},
      {"exclude pid consumes an option", {"--exclude-pid", "--check-permissions"}, {}, {}},
      {"exclude pid last", {"--exclude-pid"}, {}, {}},
      {"flags", {"--no-screenshot", "--check-permissions", "--request-permissions"}, {}, {}, true, true, true},
      {"unknown", {"--bogus"}, {}, {}, false, false, false, "--bogus"},
      {"first unknown", {"--out-dir", "/d", "-x", "--check-permissions", "-y"}, "/d", {}, false, false, false, "-x"},
      {"single dash form is unknown", {"-out-dir", "/d"}, {}, {}, false, false, false, "-out-dir"},
      {"empty argument is unknown", {""}, {}, {}, false, false, false, ""},
  };
  for (const Case& c : cases) {
    ParsedArgs p = ParseArguments(c.args);
    EXPECT_EQ(p.unknown, c.unknown) << c.name;
    if (c.unknown) continue;
    EXPECT_EQ(p.options.out_dir, c.out_dir) << c.name;
    EXPECT_EQ(p.options.exclude_pid, c.exclude_pid) << c.name;
    EXPECT_EQ(p.options.no_screenshot, c.no_screenshot) << c.name;
    EXPECT_EQ(p.options.check_permissions, c.check) << c.name;
    EXPECT_EQ(p.options.request_permissions, c.request) << c.name;
  }
}

// ---- modes and failures --------------------------------------------------------

TEST(Run, FailuresAndPermissionsPrintExactTexts) {
  struct Case {
    const char* name;
    Args args;
    std::string want;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"no arguments", {}, R"({"ok":false,"error":"bad-args","message":"missing --out-dir"})", 1},
      {"out dir last", {"--no-screenshot", "--out-dir"}, R"({"ok":false,"error":"bad-args","message":"missing --out-dir"})", 1},
      {"empty out dir", {"--out-dir", ""}, R"({"ok":false,"error":"bad-args","message":"missing --out-dir"})", 1},
      {"unknown", {"--frobnicate"}, R"({"ok":false,"error":"bad-args","message":"unknown argument: --frobnicate"})", 1},
      {"unknown beside a permissions mode", {"--check-permissions", "--verbose"},
       R"({"ok":false,"error":"bad-args","message":"unknown argument: --verbose"})", 1},
      {"unknown quoted", {"--out-dir", "/d", "say \"hi\"\n"},
       R"({"ok":false,"error":"bad-args","message":"unknown argument: say \"hi\"\n"})", 1},
      {"check", {"--check-permissions"}, R"({"accessibility":true,"screenRecording":false})", 0},
      {"check wins over request", {"--request-permissions", "--check-permissions"},
       R"({"accessibility":true,"screenRecording":false})", 0},
      {"check ignores out dir", {"--check-permissions", "--out-dir", "/nonexistent/x"},
       R"({"accessibility":true,"screenRecording":false})", 0},
  };
  for (const Case& c : cases) {
    FakePlatform p;
    p.accessibility = true;
    p.requests_grant = true;
    p.app = Editor();
    Output out = window_context::Run(p, c.args);
    EXPECT_EQ(out.text, c.want + "\n") << c.name;
    EXPECT_EQ(out.exit_code, c.exit_code) << c.name;
    for (const std::string& call : p.calls) {
      EXPECT_TRUE(call.rfind("Request", 0) != 0) << c.name << ": " << call;
      EXPECT_NE(call, "FrontmostApplication") << c.name;
    }
  }
}

TEST(Run, RequestAsksForBothThenReportsTheNewState) {
  FakePlatform p;
  p.requests_grant = true;
  Output out = window_context::Run(p, {"--request-permissions"});
  EXPECT_EQ(out.text, "{\"accessibility\":true,\"screenRecording\":true}\n");
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(p.calls, (std::vector<std::string>{"RequestScreenCapture", "RequestAccessibility",
                                               "AccessibilityTrusted", "ScreenCaptureAllowed"}));
}

TEST(Run, FrontmostFailures) {
  TempDir dir;
  {
    FakePlatform p;
    Output out = window_context::Run(p, {"--out-dir", dir.path()});
    EXPECT_EQ(out.text, "{\"ok\":false,\"error\":\"no-frontmost\",\"message\":\"no frontmost application\"}\n");
    EXPECT_EQ(out.exit_code, 1);
  }
  {
    FakePlatform p;
    p.app = Editor();
    Output out = window_context::Run(p, {"--exclude-pid", "+4242", "--out-dir", dir.path()});
    EXPECT_EQ(out.text,
              "{\"ok\":false,\"error\":\"self-capture\",\"message\":\"frontmost application matches "
              "--exclude-pid\"}\n");
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(p.calls, (std::vector<std::string>{"FrontmostApplication"}));  // nothing captured
  }
  for (const char* other : {"4243", "pid-4242", "4242.0"}) {
    FakePlatform p;
    p.app = Editor();
    Output out = window_context::Run(p, {"--exclude-pid", other, "--out-dir", dir.path()});
    EXPECT_EQ(out.exit_code, 0) << other << ": " << out.text;
  }
}

TEST(Emit, EncodingFailureWritesTheFixedTextWithTheIntendedStatus) {
  for (int code : {0, 1}) {
    Output out = EmitEncoded(std::nullopt, code);
    EXPECT_EQ(out.text, "{\"ok\":false,\"error\":\"json-encode\",\"message\":\"failed to encode result\"}\n");
    EXPECT_EQ(out.exit_code, code);
  }
  Output ok = EmitEncoded(std::string("{}"), 0);
  EXPECT_EQ(ok.text, "{}\n");
}

// ---- capture -------------------------------------------------------------------

struct Scene {
  FakePlatform p;
  std::shared_ptr<FakeElement> window = std::make_shared<FakeElement>("window");

  Scene() {
    p.app = Editor();
    p.windows = std::vector<WindowRecord>{
        {1, 0, 10},     // another application
        {4242, 3, 11},  // a panel of ours
        {4242, 0, 77},  // our front window
        {4242, 0, 78},
    };
    window->Str("AXTitle", "Notes — Editor").Str("AXDocument", "file:///Users/me/My%20Notes.txt");
    auto text = std::make_shared<FakeElement>("text");
    text->Str("AXRole", "AXTextArea").Str("AXValue", "hello\nworld");
    window->Children({text});
    auto app = std::make_shared<FakeElement>("app");
    app->Set("AXFocusedWindow", AXValue::Element(window));
    p.ax_app = app;
  }
};

TEST(Capture, FullResult) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/out";
  Scene s;
  Output out = window_context::Run(s.p, {"--out-dir", dir, "--exclude-pid", "1"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.text, "{\"ok\":true,\"appName\":\"Editor\",\"bundleId\":\"com.example.editor\","
                      "\"windowTitle\":\"Notes — Editor\",\"documentPath\":\"/Users/me/My Notes.txt\","
                      "\"axText\":\"Notes — Editor\\nhello\\nworld\",\"pngPath\":\"" +
                          dir + "/capture.png\",\"iconPath\":\"" + dir + "/icon.png\"}\n");
  EXPECT_EQ(s.p.captured_ids, std::vector<int64_t>{77});
  EXPECT_EQ(s.p.ax_pid, 4242);
  EXPECT_EQ(s.p.ax_timeout, std::chrono::milliseconds(1000));
  EXPECT_EQ(Slurp(dir + "/capture.png"), "\x89PNG capture");
  EXPECT_EQ(Slurp(dir + "/icon.png"), "\x89PNG icon");
}

TEST(Capture, FilesArePrivateAndReplacedWhole) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/a/b/out";
  Scene s;
  ASSERT_EQ(window_context::Run(s.p, {"--out-dir", dir}).exit_code, 0);
  EXPECT_EQ(Mode(tmp.path() + "/a"), 0700u);
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(dir + "/capture.png"), 0600u);
  EXPECT_EQ(Mode(dir + "/icon.png"), 0600u);

  // A second run replaces both files and leaves nothing else behind; an
  // existing directory keeps the permissions its owner gave it.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir + "/capture.png").c_str(), 0644), 0);
  Scene again;
  again.p.capture_png = std::string("second");
  ASSERT_EQ(window_context::Run(again.p, {"--out-dir", dir}).exit_code, 0);
  EXPECT_EQ(Slurp(dir + "/capture.png"), "second");
  EXPECT_EQ(Mode(dir + "/capture.png"), 0600u);
  EXPECT_EQ(Mode(dir), 0755u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"capture.png", "icon.png"}));
}

TEST(Capture, RelativeOutDirGivesAbsolutePaths) {
  TempDir tmp;
  char old[PATH_MAX];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  Scene s;
  Output out = window_context::Run(s.p, {"--out-dir", "rel"});
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_NE(out.text.find("\"pngPath\":\"" + tmp.path() + "/rel/capture.png\""), std::string::npos) << out.text;
}

// The window system goes away during the run: one error object, never a
// result assembled from calls that failed.
TEST(Capture, WindowSystemLostIsAnError) {
  const std::string want =
      "{\"ok\":false,\"error\":\"display-lost\",\"message\":\"the connection to the window system was lost\"}\n";
  for (size_t after : {size_t{0}, size_t{1}, size_t{3}}) {
    TempDir tmp;
    Scene s;
    s.p.lost_after_call = after;
    Output out = window_context::Run(s.p, {"--out-dir", tmp.path() + "/out"});
    EXPECT_EQ(out.exit_code, 1) << after;
    EXPECT_EQ(out.text, want) << after;
  }
}

TEST(Capture, ScreenshotProblemsLeavePngPathNull) {
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> setup;
    Args extra;
    std::vector<int64_t> captured;
  };
  const std::vector<Case> cases = {
      {"--no-screenshot", [](FakePlatform&) {}, {"--no-screenshot"}, {}},
      {"capture unsupported", [](FakePlatform& p) { p.capture_supported = false; }, {}, {}},
      {"window list unreadable", [](FakePlatform& p) { p.windows.reset(); }, {}, {}},
      {"no ordinary window of the app",
       [](FakePlatform& p) { p.windows = std::vector<WindowRecord>{{1, 0, 10}, {4242, 3, 11}}; }, {}, {}},
      {"records of other types are skipped",
       [](FakePlatform& p) {
         p.windows = std::vector<WindowRecord>{{4242, std::nullopt, 5}, {4242, 0, std::nullopt}, {std::nullopt, 0, 6}};
       },
       {}, {}},
      {"capture failed", [](FakePlatform& p) { p.capture_png.reset(); }, {}, {77}},
      {"capture never completes", [](FakePlatform& p) { p.capture_mode = FakePlatform::CaptureMode::kNever; }, {}, {77}},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    Scene s;
    c.setup(s.p);
    Args args = {"--out-dir", tmp.path()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunLimits limits;
    limits.capture_timeout = std::chrono::milliseconds(50);
    Output out = window_context::Run(s.p, args, limits);
    EXPECT_EQ(out.exit_code, 0) << c.name;
    EXPECT_NE(out.text.find("\"pngPath\":null,\"iconPath\":\"" + tmp.path() + "/icon.png\"}"), std::string::npos)
        << c.name << ": " << out.text;
    EXPECT_EQ(s.p.captured_ids, c.captured) << c.name;
    EXPECT_FALSE(fs::exists(tmp.path() + "/capture.png")) << c.name;
  }
}

TEST(Capture, FrontWindowIsTheFirstOrdinaryWindowOfTheApp) {
  Scene s;
  s.p.windows = std::vector<WindowRecord>{{4242, std::nullopt, 5}, {4242, 0, 9}, {4242, 0, 8}};
  TempDir tmp;
  ASSERT_EQ(window_context::Run(s.p, {"--out-dir", tmp.path()}).exit_code, 0);
  EXPECT_EQ(s.p.captured_ids, std::vector<int64_t>{9});
}

TEST(Capture, LateScreenshotIsDroppedAfterTheWaitGaveUp) {
  TempDir tmp;
  Scene s;
  s.p.capture_mode = FakePlatform::CaptureMode::kLate;
  RunLimits limits;
  limits.capture_timeout = std::chrono::milliseconds(20);
  Output out = window_context::Run(s.p, {"--out-dir", tmp.path()}, limits);
  EXPECT_NE(out.text.find("\"pngPath\":null"), std::string::npos) << out.text;
  s.p.CompleteLateCapture();  // the completion finds the wait over
  EXPECT_FALSE(fs::exists(tmp.path() + "/capture.png"));
}

TEST(Capture, ScreenshotCompletedOnAnotherThreadIsUsed) {
  TempDir tmp;
  Scene s;
  s.p.capture_mode = FakePlatform::CaptureMode::kThread;
  Output out = window_context::Run(s.p, {"--out-dir", tmp.path()});
  EXPECT_NE(out.text.find("\"pngPath\":\"" + tmp.path() + "/capture.png\""), std::string::npos) << out.text;
  EXPECT_EQ(Slurp(tmp.path() + "/capture.png"), "\x89PNG capture");
}

TEST(Capture, NoIconGivesNullIconPath) {
  TempDir tmp;
  Scene s;
  s.p.icon_png.reset();
  Output out = window_context::Run(s.p, {"--out-dir", tmp.path()});
  EXPECT_NE(out.text.find("\"iconPath\":null}"), std::string::npos) << out.text;
  EXPECT_FALSE(fs::exists(tmp.path() + "/icon.png"));
}

TEST(Capture, UnwritableDirectoryStillSucceeds) {
  TempDir tmp;
  const std::string file = tmp.path() + "/file";
  ASSERT_FALSE(base::WriteFileAtomic(file, "x"));
  Scene s;
  Output out = window_context::Run(s.p, {"--out-dir", file + "/out"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_NE(out.text.find("\"pngPath\":null,\"iconPath\":null}"), std::string::npos) << out.text;
}

TEST(Capture, WithoutAccessibilityTitleIsEmptyAndTextsNull) {
  TempDir tmp;
  Scene s;
  s.p.ax_app = nullptr;
  s.p.app->name.reset();
  s.p.app->bundle_id.reset();
  Output out = window_context::Run(s.p, {"--out-dir", tmp.path(), "--no-screenshot"});
  EXPECT_EQ(out.text, "{\"ok\":true,\"appName\":\"\",\"bundleId\":\"\",\"windowTitle\":\"\",\"documentPath\":null,"
                      "\"axText\":null,\"pngPath\":null,\"iconPath\":\"" +
                          tmp.path() + "/icon.png\"}\n");
}

TEST(Capture, WindowSystemTitleComesFirst) {
  TempDir tmp;
  for (bool accessible : {true, false}) {
    Scene s;
    s.p.app->window_title = "X title";
    if (!accessible) s.p.ax_app = nullptr;
    Output out = window_context::Run(s.p, {"--out-dir", tmp.path(), "--no-screenshot"});
    EXPECT_NE(out.text.find("\"windowTitle\":\"X title\""), std::string::npos) << out.text;
  }
  Scene empty;
  empty.p.app->window_title = "";
  Output out = window_context::Run(empty.p, {"--out-dir", tmp.path(), "--no-screenshot"});
  EXPECT_NE(out.text.find("\"windowTitle\":\"Notes — Editor\""), std::string::npos) << out.text;
}

TEST(Capture, TargetIsTheFirstWindowWithoutFocusedOrMain) {
  TempDir tmp;
  Scene s;
  auto first = std::make_shared<FakeElement>("first");
  first->Str("AXTitle", "First");
  auto second = std::make_shared<FakeElement>("second");
  second->Str("AXTitle", "Second");
  auto app = std::make_shared<FakeElement>("app");
  app->Set("AXWindows", AXValue::ElementList({first, second}));
  s.p.ax_app = app;
  Output out = window_context::Run(s.p, {"--out-dir", tmp.path(), "--no-screenshot"});
  EXPECT_NE(out.text.find("\"windowTitle\":\"First\",\"documentPath\":null,\"axText\":\"First\""),
            std::string::npos)
      << out.text;
}

TEST(Capture, NoTargetWindowLeavesTitleEmpty) {
  TempDir tmp;
  Scene s;
  s.p.ax_app = std::make_shared<FakeElement>("app");
  Output out = window_context::Run(s.p, {"--out-dir", tmp.path(), "--no-screenshot"});
  EXPECT_NE(out.text.find("\"windowTitle\":\"\",\"documentPath\":null,\"axText\":null"), std::string::npos)
      << out.text;
}

TEST(Capture, TextsAreEscapedAsJSON) {
  TempDir tmp;
  Scene s;
  s.p.app->name = "Say \"hi\"\\";
  s.p.app->bundle_id = std::string("bad\xff\x01", 5);
  s.window->Str("AXTitle", "tab\there <b>&");
  s.window->Str("AXDocument", "Untitled 1");
  s.window->attributes.erase("AXChildren");
  Output out = window_context::Run(s.p, {"--out-dir", tmp.path(), "--no-screenshot"});
  EXPECT_EQ(out.text, "{\"ok\":true,\"appName\":\"Say \\\"hi\\\"\\\\\",\"bundleId\":\"bad\\ufffd\\u0001\","
                      "\"windowTitle\":\"tab\\there <b>&\",\"documentPath\":\"Untitled 1\","
                      "\"axText\":\"tab\\there <b>&\",\"pngPath\":null,\"iconPath\":\"" +
                          tmp.path() + "/icon.png\"}\n");
}

// ---- re-execution ----------------------------------------------------------------

TEST(Reexec, RunsTheRunningImageOnceWithTheArgumentsAsGiven) {
  FakePlatform p;
  const Args argv = {"window-context", "--out-dir", "/tmp/x"};
  ReexecDisclaimedIfNeeded(p, argv);
  ASSERT_EQ(p.exec_log->calls.size(), 1u);
  // The image the system reports, not argv[0] taken as a path.
  EXPECT_EQ(p.exec_log->calls[0].first, "/opt/wc/bin/window-context");
  EXPECT_EQ(p.exec_log->calls[0].second, argv);
  EXPECT_EQ(p.exec_log->env_at_exec, "1");
  // The exec failed: the marker is gone again and the attributes released.
  EXPECT_EQ(p.GetEnv(kDisclaimedEnv), std::nullopt);
  EXPECT_TRUE(p.exec_log->destroyed);
}

TEST(Reexec, SkippedWhenDoneOrImpossible) {
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> setup;
    bool prepares;
  };
  const std::vector<Case> cases = {
      {"already re-executed", [](FakePlatform& p) { p.env[kDisclaimedEnv] = "1"; }, false},
      {"no way to disclaim", [](FakePlatform& p) { p.can_disclaim = false; }, true},
      {"own image unknown", [](FakePlatform& p) { p.executable_path.reset(); }, true},
  };
  for (const Case& c : cases) {
    FakePlatform p;
    c.setup(p);
    const auto env_before = p.env;
    ReexecDisclaimedIfNeeded(p, {"window-context"});
    EXPECT_TRUE(p.exec_log->calls.empty()) << c.name;
    EXPECT_EQ(p.env, env_before) << c.name;
    EXPECT_EQ(!p.calls.empty(), c.prepares) << c.name;
  }
  // Only exactly "1" marks a re-executed process.
  FakePlatform other;
  other.env[kDisclaimedEnv] = "true";
  ReexecDisclaimedIfNeeded(other, {"window-context"});
  EXPECT_EQ(other.exec_log->calls.size(), 1u);
}

}  // namespace
}  // namespace window_context
