// End-to-end tests of window-context on a real X server (Xvfb) with real
// client windows, plus the PNG codec.
#if defined(__linux__)

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/context.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/process.h"
#include "window_context/linux/png.h"

// Last: Xlib defines macros (Status, None, Bool) that the headers above use
// as names.
#include <X11/Xlib.h>

namespace window_context::linux_layer {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const std::string kBin = PARLEY_BIN_DIR;

// Reads a descriptor to its end, or until the context ends.
base::Result<std::string> ReadToEnd(int fd, const base::Ctx& ctx) {
  std::string out;
  char buf[4096];
  for (;;) {
    if (base::Error err = base::WaitReadable(fd, ctx)) return err;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::SysError("read", errno);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Reads one line (without its line feed).
base::Result<std::string> ReadLine(int fd, const base::Ctx& ctx) {
  std::string out;
  char c;
  for (;;) {
    if (base::Error err = base::WaitReadable(fd, ctx)) return err;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Error::New("end of output before a line: " + out);
    if (c == '\n') return out;
    out += c;
  }
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "wctx-e2e-XXXXXX";
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct RunResult {
  std::string out;
  int exit_code = -1;
  base::Json json;
};

// Variables that would lead the program to an accessibility bus: none here.
const std::vector<std::string> kNoBus = {"DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "XDG_RUNTIME_DIR",
                                         "ORLIX_CU_DISCLAIMED"};

RunResult RunWindowContext(const std::optional<std::string>& display, const std::vector<std::string>& args,
                           const std::string& argv0 = "", const std::string& dir = "",
                           const std::optional<std::string>& session_bus = std::nullopt,
                           const std::vector<std::pair<std::string, std::string>>& env = {}) {
  base::SpawnOptions o;
  o.program = kBin + "/window-context";
  o.argv0 = argv0;
  o.args = args;
  o.dir = dir;
  o.env_remove = kNoBus;
  o.env_overrides = env;
  if (session_bus) o.env_overrides.push_back({"DBUS_SESSION_BUS_ADDRESS", *session_bus});
  if (display) {
    o.env_overrides.push_back({"DISPLAY", *display});
  } else {
    o.env_remove.push_back("DISPLAY");
  }
  o.stdin_mode = base::Stdio::kNull;
  RunResult r;
  base::Result<std::unique_ptr<base::Process>> p = base::Process::Spawn(o);
  if (!p.ok()) {
    ADD_FAILURE() << p.error().message();
    return r;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(60));
  base::Result<std::string> out = ReadToEnd((*p)->stdout_fd(), ctx);
  base::Result<std::string> err = ReadToEnd((*p)->stderr_fd(), ctx);
  base::Result<base::ExitStatus> st = (*p)->Wait(ctx);
  cancel();
  EXPECT_TRUE(out.ok() && err.ok() && st.ok()) << "window-context did not finish";
  if (!out.ok() || !st.ok()) return r;
  EXPECT_EQ(*err, "") << "standard error stays unused";
  r.out = *out;
  r.exit_code = st->code;
  base::Result<base::Json> j = base::ParseJSON(r.out);
  EXPECT_TRUE(j.ok()) << r.out;
  if (j.ok()) r.json = *j;
  EXPECT_TRUE(!r.out.empty() && r.out.back() == '\n' && r.out.find('\n') == r.out.size() - 1) << r.out;
  return r;
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::optional<RgbaImage> DecodeFile(const std::string& path) {
  base::Result<std::string> data = base::ReadFile(path);
  if (!data.ok()) return std::nullopt;
  return DecodePNG(*data);
}

std::vector<uint8_t> PixelAt(const RgbaImage& img, uint32_t x, uint32_t y) {
  const uint8_t* p = img.pixels.data() + (size_t{y} * img.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// One X server per test, on a display number it picks itself.
class XvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SpawnOptions o;
    o.program = "Xvfb";
    // -displayfd: the server chooses a free display and writes its number
    // once it accepts connections.
    o.args = {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"};
    o.stdin_mode = base::Stdio::kNull;
    o.stderr_mode = base::Stdio::kNull;
    base::Result<std::unique_ptr<base::Process>> p = base::Process::Spawn(o);
    ASSERT_TRUE(p.ok()) << p.error().message() << " (scripts/setup.sh installs xvfb)";
    xvfb_ = std::move(*p);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(30));
    base::Result<std::string> line = ReadLine(xvfb_->stdout_fd(), ctx);
    cancel();
    ASSERT_TRUE(line.ok()) << "Xvfb did not start: " << line.error().message();
    display_ = ":" + *line;
    ASSERT_TRUE(fs::exists("/tmp/.X11-unix/X" + *line)) << display_;
  }

  void TearDown() override {
    for (auto& c : clients_) c->CloseStdin();
    for (auto& c : clients_) c->WaitFor(seconds(10));
    clients_.clear();
    if (xvfb_) {
      // A clean stop removes the server's socket and lock file.
      (void)xvfb_->Signal(SIGTERM);
      xvfb_->WaitFor(seconds(10));
    }
  }

  struct Client {
    unsigned long window = 0;
    pid_t pid = 0;
  };

  // Starts wctx-xclient and waits until its window is mapped.
  Client StartClient(const std::vector<std::string>& args) {
    base::SpawnOptions o;
    o.program = kBin + "/wctx-xclient";
    o.args = args;
    o.env_overrides = {{"DISPLAY", display_}};
    o.stderr_mode = base::Stdio::kInherit;
    base::Result<std::unique_ptr<base::Process>> p = base::Process::Spawn(o);
    if (!p.ok()) {
      ADD_FAILURE() << p.error().message();
      return {};
    }
    auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(30));
    base::Result<std::string> line = ReadLine((*p)->stdout_fd(), ctx);
    cancel();
    if (!line.ok() || line->rfind("ready ", 0) != 0) {
      ADD_FAILURE() << "client did not come up: " << (line.ok() ? *line : line.error().message());
      return {};
    }
    Client c{std::stoul(line->substr(6)), (*p)->pid()};
    clients_.push_back(std::move(*p));
    return c;
  }

  std::string display_;
  std::unique_ptr<base::Process> xvfb_;
  std::vector<std::unique_ptr<base::Process>> clients_;
};

TEST_F(XvfbTest, CapturesTheFocusedWindow) {
  const std::string title = "Quarterly \"Report\" — Editor";
  Client c = StartClient({"--title", title, "--instance", "editor", "--class", "Wctx.Editor", "--size", "320x200",
                          "--at", "10,20", "--color", "3366cc", "--icon", "16x16", "--focus"});
  ASSERT_NE(c.window, 0u);
  TempDir tmp;
  const std::string out = tmp.path() + "/nested/out";

  RunResult r = RunWindowContext(display_, {"--out-dir", out, "--exclude-pid", "1"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const base::Json& j = r.json;
  EXPECT_EQ(j.value("ok", false), true);
  EXPECT_EQ(j.value("appName", ""), "wctx-xclient");
  EXPECT_EQ(j.value("bundleId", ""), "Wctx.Editor");
  EXPECT_EQ(j.value("windowTitle", ""), title);
  // No accessibility bus here: no document and no text.
  EXPECT_TRUE(j["documentPath"].is_null()) << r.out;
  EXPECT_TRUE(j["axText"].is_null()) << r.out;
  ASSERT_EQ(j.value("pngPath", ""), out + "/capture.png") << r.out;
  ASSERT_EQ(j.value("iconPath", ""), out + "/icon.png") << r.out;

  std::optional<RgbaImage> shot = DecodeFile(out + "/capture.png");
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->width, 320u);
  EXPECT_EQ(shot->height, 200u);
  EXPECT_EQ(PixelAt(*shot, 160, 100), (std::vector<uint8_t>{0x33, 0x66, 0xcc, 0xff}));
  std::optional<RgbaImage> icon = DecodeFile(out + "/icon.png");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 16u);
  EXPECT_EQ(icon->height, 16u);
  EXPECT_EQ(PixelAt(*icon, 3, 5), (std::vector<uint8_t>{0x00, 0xff, 0x00, 0x80}));

  EXPECT_EQ(Mode(tmp.path() + "/nested"), 0700u);
  EXPECT_EQ(Mode(out), 0700u);
  EXPECT_EQ(Mode(out + "/capture.png"), 0600u);
  EXPECT_EQ(Mode(out + "/icon.png"), 0600u);

  RunResult self = RunWindowContext(display_, {"--out-dir", out, "--exclude-pid", std::to_string(c.pid)});
  EXPECT_EQ(self.exit_code, 1);
  EXPECT_EQ(self.out, "{\"ok\":false,\"error\":\"self-capture\",\"message\":\"frontmost application matches "
                      "--exclude-pid\"}\n");

  RunResult no_shot = RunWindowContext(display_, {"--no-screenshot", "--out-dir", out});
  EXPECT_EQ(no_shot.exit_code, 0);
  EXPECT_TRUE(no_shot.json["pngPath"].is_null()) << no_shot.out;
  EXPECT_EQ(no_shot.json.value("iconPath", ""), out + "/icon.png");
}

TEST_F(XvfbTest, WindowManagersActiveWindowComesBeforeTheFocus) {
  Client focused = StartClient({"--title", "focused one", "--focus"});
  Client active = StartClient({"--title", "active one", "--class", "Active", "--size", "120x80", "--at", "300,300",
                               "--active"});
  ASSERT_NE(focused.window, 0u);
  ASSERT_NE(active.window, 0u);
  TempDir tmp;
  RunResult r = RunWindowContext(display_, {"--out-dir", tmp.path()});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.json.value("windowTitle", ""), "active one");
  EXPECT_EQ(r.json.value("bundleId", ""), "Active");
  EXPECT_TRUE(r.json["iconPath"].is_null()) << "the client has no icon: " << r.out;
  std::optional<RgbaImage> shot = DecodeFile(tmp.path() + "/capture.png");
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->width, 120u);
  EXPECT_EQ(shot->height, 80u);
}

TEST_F(XvfbTest, WindowReachingBeyondTheScreenGivesItsVisiblePart) {
  Client c = StartClient({"--title", "edge", "--size", "200x100", "--at", "600,420", "--focus"});
  ASSERT_NE(c.window, 0u);
  TempDir tmp;
  RunResult r = RunWindowContext(display_, {"--out-dir", tmp.path()});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  std::optional<RgbaImage> shot = DecodeFile(tmp.path() + "/capture.png");
  ASSERT_TRUE(shot) << r.out;
  EXPECT_EQ(shot->width, 40u);
  EXPECT_EQ(shot->height, 60u);
}

TEST_F(XvfbTest, WindowWithoutProcessIdIsStillCaptured) {
  Client c = StartClient({"--title", "no pid", "--instance", "nopid", "--no-pid", "--focus"});
  ASSERT_NE(c.window, 0u);
  TempDir tmp;
  RunResult r = RunWindowContext(display_, {"--out-dir", tmp.path()});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.json.value("appName", ""), "nopid");  // the class's instance name stands in
  EXPECT_EQ(r.json.value("windowTitle", ""), "no pid");
  EXPECT_FALSE(r.json["pngPath"].is_null()) << r.out;
}

TEST_F(XvfbTest, NoWindowIsNoFrontmostApplication) {
  TempDir tmp;
  RunResult r = RunWindowContext(display_, {"--out-dir", tmp.path()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "{\"ok\":false,\"error\":\"no-frontmost\",\"message\":\"no frontmost application\"}\n");
}

// No window manager and the focus following the pointer (the server's
// default): the topmost viewable window is the one in front.
TEST_F(XvfbTest, WithoutFocusTheTopmostWindowIsFrontmost) {
  Client below = StartClient({"--title", "below", "--size", "100x100"});
  Client above = StartClient({"--title", "above", "--size", "100x100", "--at", "50,50"});
  ASSERT_NE(below.window, 0u);
  ASSERT_NE(above.window, 0u);
  TempDir tmp;
  RunResult r = RunWindowContext(display_, {"--out-dir", tmp.path()});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.json.value("windowTitle", ""), "above");
  EXPECT_FALSE(r.json["pngPath"].is_null()) << r.out;
}

// The connection breaks between two steps of a capture: the program still
// prints one JSON object, an error, instead of being ended by Xlib.
TEST_F(XvfbTest, ConnectionLostMidCaptureIsAnError) {
  Client c = StartClient({"--title", "doomed", "--focus"});
  ASSERT_NE(c.window, 0u);
  TempDir tmp;
  RunResult r = RunWindowContext(display_, {"--out-dir", tmp.path()}, "", "", std::nullopt,
                                 {{"WINDOW_CONTEXT_TEST_BREAK_X", "after-frontmost"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "{\"ok\":false,\"error\":\"display-lost\",\"message\":\"the connection to the X server was "
                   "lost\"}\n");
}

TEST_F(XvfbTest, PermissionsReportTheDisplay) {
  RunResult r = RunWindowContext(display_, {"--check-permissions"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"accessibility\":false,\"screenRecording\":true}\n");
  RunResult req = RunWindowContext(display_, {"--request-permissions"});
  EXPECT_EQ(req.out, "{\"accessibility\":false,\"screenRecording\":true}\n");
}

TEST_F(XvfbTest, WithAnAccessibilityBus) {
  // A private session bus; it starts the accessibility bus and its registry
  // on demand, all in its process group. Nothing is shared with tests that
  // run at the same time: the services it starts get this test's display
  // (where the launcher publishes the bus) and a runtime directory of their
  // own (where the launcher puts the bus's socket), never the runner's.
  TempDir runtime;
  ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
  base::SpawnOptions o;
  o.program = "dbus-daemon";
  o.args = {"--session", "--nofork", "--print-address=1"};
  o.env_remove = kNoBus;
  o.env_overrides = {{"DISPLAY", display_}, {"XDG_RUNTIME_DIR", runtime.path()}};
  o.stdin_mode = base::Stdio::kNull;
  o.stderr_mode = base::Stdio::kNull;
  base::Result<std::unique_ptr<base::Process>> bus = base::Process::Spawn(o);
  ASSERT_TRUE(bus.ok()) << bus.error().message();
  struct Stop {
    base::Process* p;
    ~Stop() {
      (void)p->SignalGroup(SIGTERM);
      p->WaitFor(seconds(10));
    }
  } stop{bus->get()};
  auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(30));
  base::Result<std::string> address = ReadLine((*bus)->stdout_fd(), ctx);
  cancel();
  ASSERT_TRUE(address.ok()) << address.error().message();

  // The first question starts the accessibility bus and its registry, which
  // on a busy machine takes longer than one run waits for an answer (1 s):
  // ask until the registry answers.
  RunResult check;
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  do {
    check = RunWindowContext(display_, {"--check-permissions"}, "", "", *address);
    if (check.out != "{\"accessibility\":false,\"screenRecording\":true}\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(check.out, "{\"accessibility\":true,\"screenRecording\":true}\n");

  // The client is no accessible application: the window system's answers
  // stand and the accessibility ones stay null.
  Client c = StartClient({"--title", "plain X client", "--focus"});
  ASSERT_NE(c.window, 0u);
  TempDir tmp;
  RunResult r = RunWindowContext(display_, {"--out-dir", tmp.path()}, "", "", *address);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.json.value("windowTitle", ""), "plain X client");
  EXPECT_TRUE(r.json["documentPath"].is_null()) << r.out;
  EXPECT_TRUE(r.json["axText"].is_null()) << r.out;
  EXPECT_FALSE(r.json["pngPath"].is_null()) << r.out;
}

// A real terminal, with and without a window manager.
class XtermTest : public XvfbTest {
 protected:
  // Starts a program on the test's display; null (after a skip message)
  // when it is not installed.
  std::unique_ptr<base::Process> StartProgram(const std::string& name, const std::vector<std::string>& args) {
    base::SpawnOptions o;
    o.program = name;
    o.args = args;
    o.env_overrides = {{"DISPLAY", display_}};
    o.env_remove = kNoBus;
    o.stdin_mode = base::Stdio::kNull;
    o.stdout_mode = base::Stdio::kNull;
    o.stderr_mode = base::Stdio::kNull;
    base::Result<std::unique_ptr<base::Process>> p = base::Process::Spawn(o);
    if (!p.ok()) return nullptr;
    return std::move(*p);
  }
  void TearDown() override {
    for (auto& p : programs_) {
      (void)p->SignalGroup(SIGKILL);
      p->WaitFor(seconds(10));
    }
    programs_.clear();
    XvfbTest::TearDown();
  }
  // Runs window-context until it reports the title (the terminal needs a
  // moment to map its window); the last result.
  RunResult CaptureUntilTitle(const std::string& out, const std::string& title) {
    RunResult r;
    const auto deadline = std::chrono::steady_clock::now() + seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      r = RunWindowContext(display_, {"--out-dir", out});
      if (r.exit_code == 0 && r.json.value("windowTitle", "") == title) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return r;
  }
  void ExpectXterm(const RunResult& r, const std::string& out, const std::string& title) {
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.json.value("windowTitle", ""), title) << r.out;
    EXPECT_EQ(r.json.value("appName", ""), "xterm") << r.out;
    EXPECT_EQ(r.json.value("bundleId", ""), "XTerm") << r.out;
    ASSERT_EQ(r.json.value("pngPath", ""), out + "/capture.png") << r.out;
    std::optional<RgbaImage> shot = DecodeFile(out + "/capture.png");
    ASSERT_TRUE(shot);
    EXPECT_GT(shot->width, 50u);
    EXPECT_GT(shot->height, 20u);
  }
  bool Installed(const char* name) { return base::LookPath(name).ok(); }
  // Whether a window manager has framed the window of that title: it is
  // then a grandchild of the root window instead of a child.
  bool Framed(const std::string& title) {
    Display* d = XOpenDisplay(display_.c_str());
    if (d == nullptr) return false;
    auto named = [&](Window w) {
      char* name = nullptr;
      bool match = XFetchName(d, w, &name) != 0 && name != nullptr && title == name;
      if (name) XFree(name);
      return match;
    };
    bool framed = false;
    Window root_return = 0, parent = 0, *tops = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &tops, &n) != 0) {
      for (unsigned int i = 0; i < n && !framed; i++) {
        Window* inner = nullptr;
        unsigned int m = 0;
        if (XQueryTree(d, tops[i], &root_return, &parent, &inner, &m) != 0) {
          for (unsigned int j = 0; j < m && !framed; j++) framed = named(inner[j]);
        }
        if (inner) XFree(inner);
      }
    }
    if (tops) XFree(tops);
    XCloseDisplay(d);
    return framed;
  }

  std::vector<std::unique_ptr<base::Process>> programs_;
};

TEST_F(XtermTest, WithoutAWindowManager) {
  if (!Installed("xterm")) GTEST_SKIP() << "xterm is not installed (scripts/setup.sh installs it)";
  auto xterm = StartProgram("xterm", {"-T", "plain xterm", "-geometry", "40x10+20+20", "-e", "sleep", "600"});
  ASSERT_TRUE(xterm);
  base::Process* term = xterm.get();
  programs_.push_back(std::move(xterm));
  TempDir tmp;
  RunResult r = CaptureUntilTitle(tmp.path(), "plain xterm");
  ASSERT_FALSE(term->Exited()) << "xterm did not stay up";
  ExpectXterm(r, tmp.path(), "plain xterm");
}

TEST_F(XtermTest, WithAWindowManager) {
  if (!Installed("xterm")) GTEST_SKIP() << "xterm is not installed (scripts/setup.sh installs it)";
  if (!Installed("twm")) GTEST_SKIP() << "twm is not installed (scripts/setup.sh installs it)";
  // twm's default fonts are not on a bare Xvfb (it would exit at once): the
  // server's built-in "fixed" font for everything. A given position needs no
  // placing by hand.
  TempDir tmp;
  const std::string rc = tmp.path() + "/twmrc";
  {
    std::ofstream f(rc);
    for (const char* what : {"TitleFont", "ResizeFont", "MenuFont", "IconFont", "IconManagerFont"}) {
      f << what << " \"fixed\"\n";
    }
    f << "UsePPosition \"on\"\nRandomPlacement\n";
  }
  auto wm = StartProgram("twm", {"-f", rc});
  ASSERT_TRUE(wm);
  base::Process* twm = wm.get();
  programs_.push_back(std::move(wm));
  // twm frames the terminal's window and publishes no _NET_ACTIVE_WINDOW:
  // the client is found inside the frame.
  auto xterm = StartProgram("xterm", {"-T", "managed xterm", "-geometry", "40x10+30+30", "-e", "sleep", "600"});
  ASSERT_TRUE(xterm);
  base::Process* term = xterm.get();
  programs_.push_back(std::move(xterm));
  bool framed = false;
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (!(framed = Framed("managed xterm")) && std::chrono::steady_clock::now() < deadline && !twm->Exited()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(framed) << (twm->Exited() ? "twm exited" : "twm did not frame the terminal");
  const std::string out = tmp.path() + "/out";
  RunResult r = CaptureUntilTitle(out, "managed xterm");
  ASSERT_FALSE(twm->Exited()) << "twm did not stay up";
  ASSERT_FALSE(term->Exited()) << "xterm did not stay up";
  ExpectXterm(r, out, "managed xterm");
}

TEST(WindowContextLinux, WithoutDisplay) {
  TempDir tmp;
  RunResult r = RunWindowContext(std::nullopt, {"--out-dir", tmp.path() + "/out"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "{\"ok\":false,\"error\":\"no-frontmost\",\"message\":\"no frontmost application\"}\n");
  EXPECT_FALSE(fs::exists(tmp.path() + "/out"));
  RunResult p = RunWindowContext(std::nullopt, {"--check-permissions"});
  EXPECT_EQ(p.exit_code, 0);
  EXPECT_EQ(p.out, "{\"accessibility\":false,\"screenRecording\":false}\n");
  RunResult bad = RunWindowContext(std::nullopt, {"--check-permissions", "--bogus"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out, "{\"ok\":false,\"error\":\"bad-args\",\"message\":\"unknown argument: --bogus\"}\n");
}

TEST(WindowContextLinux, ReexecutesItsOwnImageNotArgv0) {
  // Started through the search path, argv[0] has no slash. A file of that
  // name in the working directory must not be what runs.
  TempDir tmp;
  const std::string decoy = tmp.path() + "/window-context";
  {
    FILE* f = std::fopen(decoy.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("#!/bin/sh\necho decoy\n", f);
    std::fclose(f);
    ASSERT_EQ(::chmod(decoy.c_str(), 0755), 0);
  }
  RunResult r = RunWindowContext(std::nullopt, {"--check-permissions"}, "window-context", tmp.path());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"accessibility\":false,\"screenRecording\":false}\n");
}

TEST(Png, RoundTrip) {
  RgbaImage img;
  img.width = 3;
  img.height = 2;
  img.pixels = {1, 2, 3, 255, 4, 5, 6, 128, 7, 8, 9, 0, 10, 11, 12, 255, 13, 14, 15, 255, 16, 17, 18, 1};
  std::optional<std::string> png = EncodePNG(img);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  std::optional<RgbaImage> back = DecodePNG(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 3u);
  EXPECT_EQ(back->height, 2u);
  EXPECT_EQ(back->pixels, img.pixels);

  RgbaImage empty;
  EXPECT_FALSE(EncodePNG(empty));
  RgbaImage short_buffer = img;
  short_buffer.pixels.pop_back();
  EXPECT_FALSE(EncodePNG(short_buffer));
  EXPECT_FALSE(DecodePNG("not a png"));
}

}  // namespace
}  // namespace window_context::linux_layer

#endif  // __linux__
