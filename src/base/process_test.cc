#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "base/line_reader.h"
#include "base/platform.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Reads a stream to its end.
std::string ReadAllFd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::unique_ptr<Process> MustSpawn(SpawnOptions opts) {
  auto p = Process::Spawn(opts);
  EXPECT_TRUE(p.ok()) << p.error().message();
  return p.ok() ? std::move(p).value() : nullptr;
}

std::unique_ptr<Process> Shell(const std::string& script) {
  SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", script};
  o.stdin_mode = Stdio::kNull;
  return MustSpawn(o);
}

TEST(ExitStatusTest, GoWording) {
  struct Case {
    ExitStatus st;
    const char* want;
  } cases[] = {
      {{0, 0}, "exit status 0"},
      {{1, 0}, "exit status 1"},
      {{-1, SIGKILL}, "signal: killed"},
      {{-1, SIGTERM}, "signal: terminated"},
      {{-1, SIGINT}, "signal: interrupt"},
      {{-1, SIGHUP}, "signal: hangup"},
      {{-1, SIGABRT}, "signal: aborted"},
      {{-1, SIGSEGV, true}, "signal: segmentation fault (core dumped)"},
      // Numbered differently on Linux and macOS.
      {{-1, SIGUSR1}, "signal: user defined signal 1"},
      {{-1, SIGBUS}, "signal: bus error"},
      {{-1, SIGCHLD}, "signal: child exited"},
      {{-1, SIGSYS}, "signal: bad system call"},
      {{-1, 40}, "signal: signal 40"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.st.String(), c.want);
}

TEST(ProcessTest, ExitCodesAndSignals) {
  auto p = Shell("exit 3");
  auto st = p->Wait(Background());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->code, 3);
  EXPECT_FALSE(st->success());
  EXPECT_EQ(st->String(), "exit status 3");

  auto q = Shell("exec sleep 100");
  ASSERT_FALSE(q->Signal(SIGTERM));
  st = q->Wait(Background());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->String(), "signal: terminated");
  EXPECT_EQ(st->code, -1);
  EXPECT_TRUE(q->Exited());
  // Signalling a reaped process is a no-op.
  EXPECT_FALSE(q->Signal(SIGTERM));
  EXPECT_FALSE(q->SignalGroup(SIGTERM));
}

TEST(ProcessTest, PipesAndDirectory) {
  SpawnOptions o;
  o.program = "cat";
  auto p = MustSpawn(o);
  ASSERT_FALSE(WriteAll(p->stdin_fd(), "hello\nworld", Background()));
  p->CloseStdin();
  EXPECT_EQ(ReadAllFd(p->stdout_fd()), "hello\nworld");
  EXPECT_TRUE(p->Wait(Background())->success());

  SpawnOptions d;
  d.program = "/bin/sh";
  d.args = {"-c", "pwd; echo err >&2; echo $0"};
  d.argv0 = "custom-name";
  d.dir = "/tmp";
  auto q = MustSpawn(d);
  EXPECT_EQ(ReadAllFd(q->stdout_fd()), "/tmp\ncustom-name\n");
  EXPECT_EQ(ReadAllFd(q->stderr_fd()), "err\n");
  EXPECT_TRUE(q->Wait(Background())->success());
}

TEST(ProcessTest, NullStdio) {
  SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", "cat; echo done; echo hidden >&2"};
  o.stdin_mode = Stdio::kNull;
  o.stderr_mode = Stdio::kNull;
  auto p = MustSpawn(o);
  EXPECT_EQ(p->stderr_fd(), -1);
  EXPECT_EQ(ReadAllFd(p->stdout_fd()), "done\n");
  EXPECT_TRUE(p->Wait(Background())->success());
}

TEST(ProcessTest, EnvironmentOverridesReplaceInheritedEntries) {
  ASSERT_NE(getenv("PATH"), nullptr);
  SpawnOptions o;
  o.program = "env";
  o.env_overrides = {{"PATH", "/usr/bin:/bin"}, {"PARLEY_X", "1"}, {"PARLEY_X", "2"}};
  o.env_remove = {"HOME"};
  o.stdin_mode = Stdio::kNull;
  auto p = MustSpawn(o);
  std::istringstream out(ReadAllFd(p->stdout_fd()));
  ASSERT_TRUE(p->Wait(Background())->success());
  std::vector<std::string> paths, xs;
  bool home = false;
  for (std::string line; std::getline(out, line);) {
    if (line.rfind("PATH=", 0) == 0) paths.push_back(line);
    if (line.rfind("PARLEY_X=", 0) == 0) xs.push_back(line);
    if (line.rfind("HOME=", 0) == 0) home = true;
  }
  EXPECT_EQ(paths, std::vector<std::string>{"PATH=/usr/bin:/bin"});
  EXPECT_EQ(xs, std::vector<std::string>{"PARLEY_X=2"});
  EXPECT_FALSE(home);

  SpawnOptions c;
  c.program = "/usr/bin/env";
  c.clear_env = true;
  c.env_overrides = {{"ONLY", "me"}};
  auto q = MustSpawn(c);
  EXPECT_EQ(ReadAllFd(q->stdout_fd()), "ONLY=me\n");
  (void)q->Wait(Background());
}

TEST(ProcessTest, SpawnFailures) {
  SpawnOptions o;
  o.program = "parley-no-such-program";
  auto p = Process::Spawn(o);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), R"(exec: "parley-no-such-program": executable file not found in $PATH)");
  o.program = "/nonexistent/x/y";
  p = Process::Spawn(o);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "fork/exec /nonexistent/x/y: no such file or directory");
  o.program = "sh";
  o.dir = "/nonexistent-dir";
  p = Process::Spawn(o);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "chdir /nonexistent-dir: no such file or directory");
}

// True once pid has ended; a zombie counts as ended (its parent may be an
// init that never reaps).
bool ProcessGone(pid_t pid) {
#if PARLEY_HAVE_PROC_FS
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = content.rfind(')');
  return close != std::string::npos && content.size() > close + 2 && content[close + 2] == 'Z';
#else
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  SpawnOptions o;
  o.program = "ps";
  o.args = {"-o", "stat=", "-p", std::to_string(pid)};
  o.stdin_mode = Stdio::kNull;
  o.stderr_mode = Stdio::kNull;
  auto p = Process::Spawn(o);
  if (!p.ok()) return false;
  std::string out = ReadAllFd((*p)->stdout_fd());
  (void)(*p)->Wait(Background());
  size_t first = out.find_first_not_of(" \t\n");
  return first == std::string::npos || out[first] == 'Z';
#endif
}

TEST(ProcessTest, GroupSignalReachesGrandchildren) {
  for (bool session : {false, true}) {
    SpawnOptions o;
    o.program = "sh";
    o.args = {"-c", "sleep 100 & echo $!; wait"};
    o.stdin_mode = Stdio::kNull;
    o.new_session = session;
    auto p = MustSpawn(o);
    LineReader reader(p->stdout_fd(), 100);
    auto line = reader.ReadLine(Background());
    ASSERT_TRUE(line.ok());
    pid_t grandchild = std::stoi(*line);
    EXPECT_EQ(getpgid(grandchild), p->pid());
    if (session) {
      EXPECT_EQ(getsid(grandchild), p->pid());
    }
    ASSERT_FALSE(p->SignalGroup(SIGTERM));
    auto st = p->Wait(Background());
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->String(), "signal: terminated");
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ProcessGone(grandchild) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(ProcessGone(grandchild));
  }
}

TEST(ProcessTest, WaitEndsWithContextAndDestructorKills) {
  auto p = Shell("exec sleep 100");
  pid_t pid = p->pid();
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  auto st = p->Wait(ctx);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), DeadlineExceeded());
  EXPECT_FALSE(p->WaitFor(1ms).has_value());
  p.reset();  // kills and reaps
  EXPECT_TRUE(ProcessGone(pid));
}

TEST(ProcessTest, OnExitRunsOnceBeforeAndAfterExit) {
  auto p = Shell("read x");  // stdin is /dev/null: exits at once
  std::atomic<int> calls{0};
  std::mutex mu;
  std::condition_variable cv;
  auto sub = p->OnExit([&] {
    std::lock_guard<std::mutex> lock(mu);
    calls++;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return calls.load() == 1; }));
  }
  ASSERT_TRUE(p->Wait(Background()).ok());
  bool ran_now = false;
  auto sub2 = p->OnExit([&] { ran_now = true; });
  EXPECT_TRUE(ran_now);
  EXPECT_EQ(calls.load(), 1);
}

// Descriptors of the parent that are not close-on-exec (a library's socket,
// a plain pipe) stay out of the child; its standard streams are there, piped,
// /dev/null or inherited.
TEST(ProcessTest, ChildGetsOnlyItsStandardStreams) {
  int plain[2];
  ASSERT_EQ(::pipe(plain), 0);
  UniqueFd plain_r(plain[0]), plain_w(plain[1]);
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(sock.valid());
  ASSERT_FALSE(fcntl(sock.get(), F_GETFD) & FD_CLOEXEC);
  UniqueFd r, w;
  ASSERT_FALSE(MakePipe(&r, &w));
  const std::string leaks = std::to_string(plain_r.get()) + " " + std::to_string(plain_w.get()) + " " +
                            std::to_string(sock.get()) + " " + std::to_string(r.get()) + " " +
                            std::to_string(w.get());
  // Prints each of the given descriptors the shell has open.
  const std::string probe = "for fd in 0 1 2 " + leaks +
                            "; do if { true >&$fd; } 2>/dev/null; then echo $fd; fi; done";
  struct Case {
    const char* name;
    Stdio in, err;
  } cases[] = {{"piped and null", Stdio::kNull, Stdio::kPipe}, {"inherited", Stdio::kInherit, Stdio::kInherit}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions o;
    o.program = "sh";
    o.args = {"-c", probe};
    o.stdin_mode = c.in;
    o.stderr_mode = c.err;
    auto p = MustSpawn(o);
    EXPECT_EQ(ReadAllFd(p->stdout_fd()), "0\n1\n2\n");
    ASSERT_TRUE(p->Wait(Background())->success());
  }
}

#if PARLEY_HAVE_PROC_FS
// The descriptor numbers /proc lists for a process.
std::set<int> OpenDescriptors(pid_t pid) {
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.insert(std::stoi(e.path().filename()));
  }
  return fds;
}
#endif

TEST(ProcessTest, ChildHasExactlyDescriptorsZeroToTwo) {
#if PARLEY_HAVE_PROC_FS
  int plain[2];
  ASSERT_EQ(::pipe(plain), 0);
  UniqueFd plain_r(plain[0]), plain_w(plain[1]);
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM, 0));
  SpawnOptions o;
  o.program = "cat";  // holds its standard streams and opens nothing else
  auto p = MustSpawn(o);
  ASSERT_FALSE(WriteAll(p->stdin_fd(), "ready\n", Background()));
  LineReader reader(p->stdout_fd(), 100);
  ASSERT_EQ(*reader.ReadLine(Background()), "ready");  // cat has started
  EXPECT_EQ(OpenDescriptors(p->pid()), (std::set<int>{0, 1, 2}));
  p->CloseStdin();
  EXPECT_TRUE(p->Wait(Background())->success());
#else
  GTEST_SKIP() << "lists a process's descriptors through the Linux process file system";
#endif
}

// A stopped child is not an exit: Wait goes on, Signal does not block, and the
// exit after it continues (or is killed while stopped) is reported.
TEST(ProcessTest, StoppedChildIsStillRunning) {
  auto waitStopped = [](pid_t pid) {
    siginfo_t info {};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOWAIT) == 0 && info.si_code == CLD_STOPPED;
  };
  // Runs fn on another thread: true when it returned within 20 s.
  auto returnsSoon = [](std::function<void()> fn) {
    auto done = std::async(std::launch::async, std::move(fn));
    return done.wait_for(20s) == std::future_status::ready;
  };

  auto p = Shell("kill -STOP $$; exit 7");
  ASSERT_TRUE(waitStopped(p->pid()));
  EXPECT_FALSE(p->WaitFor(20ms).has_value());
  EXPECT_FALSE(p->Exited());
  ASSERT_TRUE(returnsSoon([&] { EXPECT_FALSE(p->Signal(SIGCONT)); }));
  auto st = p->Wait(Background());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->String(), "exit status 7");

  auto q = Shell("exec sleep 100");
  ASSERT_FALSE(q->Signal(SIGSTOP));
  ASSERT_TRUE(waitStopped(q->pid()));
  EXPECT_FALSE(q->WaitFor(20ms).has_value());
  ASSERT_TRUE(returnsSoon([&] { EXPECT_FALSE(q->Signal(SIGKILL)); }));
  st = q->Wait(Background());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->String(), "signal: killed");
}

TEST(LookPathTest, FindsPrograms) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.ok());
  EXPECT_EQ(sh->back(), 'h');
  EXPECT_EQ(sh->front(), '/');
  EXPECT_EQ(*LookPath("./relative/x"), "./relative/x");
  EXPECT_FALSE(LookPath("").ok());
}

}  // namespace
}  // namespace base
