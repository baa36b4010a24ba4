#include "farhand/server/server.h"

#include "farhand/modules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <set>
#include <stdexcept>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/farhand_harness/harness.h"

namespace farhand::server {
namespace {

using base::Json;
using base::OJson;

// A gate that blocking test methods wait on.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Runs a Server on pipes, with test methods "test.block" (waits for the
// gate), "test.entered" (how many blocked calls have started) and a
// shutdown hook that records what it saw.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    in_r_ = in[0];
    in_w_ = in[1];
    out_r_ = out[0];
    out_w_ = out[1];
    ServerOptions options;
    options.state_dir = "/nonexistent";
    options.modules.push_back([this](MethodTable& table, const ModuleContext& ctx) -> std::function<void()> {
      state_dir_seen_ = ctx.state_dir;
      table["test.block"] = Simple([this](const Json&) -> MethodResult {
        entered_++;
        gate_.Wait();
        finished_++;
        return OJson::object();
      });
      NotifySink notify = ctx.notify;
      table["test.notify"] = Simple([notify](const Json&) -> MethodResult {
        notify("test.note", OJson{{"x", "<&>"}});
        return OJson::object();
      });
      // Methods that fail by throwing end their request, not the helper.
      table["test.throw"] = Simple([](const Json& p) -> MethodResult {
        if (p.is_null()) throw std::bad_alloc();
        throw std::runtime_error("boom");
      });
      // Answers later, from the pool's timer.
      Executor* ex = ctx.executor;
      table["test.later"] = Async([ex](const Json&, const Call& call) {
        ex->After(std::chrono::milliseconds(20), [call] { call.Reply(OJson::object()); });
      });
      return [this] { finished_at_hook_ = finished_.load(); };
    });
    server_ = std::make_unique<Server>(std::move(options));
    serve_ = std::thread([this] {
      serve_err_ = server_->Serve(in_r_, out_w_);
      close(out_w_);
    });
  }

  void TearDown() override {
    gate_.Open();
    CloseInput();
    if (serve_.joinable()) serve_.join();
    close(in_r_);
    close(out_r_);
  }

  void Write(const std::string& line) {
    std::string data = line + "\n";
    ASSERT_EQ(write(in_w_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  void CloseInput() {
    if (in_w_ >= 0) close(in_w_);
    in_w_ = -1;
  }
  // The next output line ("" at end of output).
  std::string ReadLine() {
    for (;;) {
      size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      char buf[4096];
      ssize_t n = read(out_r_, buf, sizeof buf);
      if (n <= 0) return "";
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  void WaitEntered(int n) {
    for (int i = 0; i < 5000 && entered_.load() < n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(entered_.load(), n);
  }

  int in_r_ = -1, in_w_ = -1, out_r_ = -1, out_w_ = -1;
  Gate gate_;
  std::atomic<int> entered_{0}, finished_{0};
  int finished_at_hook_ = -1;
  std::string state_dir_seen_;
  std::unique_ptr<Server> server_;
  std::thread serve_;
  base::Error serve_err_;
  std::string pending_;
};

TEST_F(ServerFixture, FastRequestOvertakesSlowOnes) {
  Write(R"({"id":1,"method":"test.block"})");
  Write(R"({"id":2,"method":"test.block"})");
  WaitEntered(2);
  Write(R"({"id":3,"method":"nope"})");
  EXPECT_EQ(ReadLine(), R"({"id":3,"error":{"code":"ENOSYS","message":"unknown method: nope"}})");
  gate_.Open();
  std::set<std::string> rest = {ReadLine(), ReadLine()};
  EXPECT_EQ(rest, (std::set<std::string>{R"({"id":1,"result":{}})", R"({"id":2,"result":{}})"}));
  EXPECT_EQ(state_dir_seen_, "/nonexistent");
}

TEST_F(ServerFixture, QuickMethodsAreAnsweredWhileThePoolIsBusy) {
  // Every worker blocked, more blocked requests queued behind them, and a
  // thousand requests waiting on timers: hello is still answered at once,
  // and everything is answered once the blocked ones are released.
  constexpr int kSlow = 10, kLater = 1000;
  for (int i = 1; i <= kSlow; i++) Write(R"({"id":)" + std::to_string(i) + R"(,"method":"test.block"})");
  WaitEntered(4);  // the pool's size: no more run at once
  Write(R"({"id":100,"method":"hello","params":[]})");
  EXPECT_THAT(ReadLine(), ::testing::StartsWith(R"({"id":100,"error":{"code":"EINVAL")"));
  gate_.Open();
  for (int i = 0; i < kLater; i++) Write(R"({"id":)" + std::to_string(1000 + i) + R"(,"method":"test.later"})");
  std::set<std::string> rest;
  for (int i = 0; i < kSlow + kLater; i++) rest.insert(ReadLine());
  EXPECT_EQ(rest.size(), static_cast<size_t>(kSlow + kLater));
  EXPECT_EQ(finished_.load(), kSlow);
}

TEST_F(ServerFixture, ThrowingMethodsAnswerEioAndServingGoesOn) {
  Write(R"({"id":1,"method":"test.throw"})");
  EXPECT_EQ(ReadLine(), R"({"id":1,"error":{"code":"EIO","message":"out of memory"}})");
  Write(R"({"id":2,"method":"test.throw","params":{}})");
  EXPECT_EQ(ReadLine(), R"({"id":2,"error":{"code":"EIO","message":"internal error: boom"}})");
  Write(R"({"id":3,"method":"hello"})");
  EXPECT_THAT(ReadLine(), ::testing::StartsWith(R"({"id":3,"result":{)"));
}

TEST_F(ServerFixture, EndOfInputWaitsForRequestsThenRunsHooks) {
  Write(R"({"id":9,"method":"test.block"})");
  WaitEntered(1);
  CloseInput();
  // Serving has not finished while the request runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(finished_at_hook_, -1);
  gate_.Open();
  EXPECT_EQ(ReadLine(), R"({"id":9,"result":{}})");
  EXPECT_EQ(ReadLine(), "");  // output closed after Serve returned
  serve_.join();
  EXPECT_FALSE(serve_err_);
  EXPECT_EQ(finished_at_hook_, 1);
}

TEST_F(ServerFixture, NotificationsAreHtmlSafeLines) {
  Write(R"({"id":1,"method":"test.notify"})");
  std::set<std::string> lines = {ReadLine(), ReadLine()};
  EXPECT_EQ(lines, (std::set<std::string>{R"({"method":"test.note","params":{"x":"\u003c\u0026\u003e"}})",
                                          R"({"id":1,"result":{}})"}));
}

TEST_F(ServerFixture, ManyPipelinedRequestsAllAnswered) {
  constexpr int kCount = 2000;
  std::thread writer([this] {
    for (int i = 1; i <= kCount; i++) Write(R"({"id":)" + std::to_string(i) + R"(,"method":"hello"})");
    CloseInput();
  });
  std::set<uint64_t> ids;
  for (;;) {
    std::string line = ReadLine();
    if (line.empty()) break;
    Json j = Json::parse(line);
    ASSERT_EQ(j["result"]["protocolVersion"], "1.1.0") << line;
    ids.insert(j["id"].get<uint64_t>());
  }
  writer.join();
  EXPECT_EQ(ids.size(), static_cast<size_t>(kCount));
}

// While nobody reads the output, the server stops taking requests instead of
// holding their answers: with a 64 KiB mark and 64 requests in flight, a
// burst of 2,000 answers of 100 KiB each runs no more than the pool's
// workers (each holding one answer) until the output is read again.
TEST(BackPressureTest, UnreadOutputStopsTheReader) {
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  std::atomic<int> ran{0};
  ServerOptions options;
  options.output_high_water = 64 * 1024;
  options.max_in_flight = 64;
  options.modules.push_back([&](MethodTable& table, const ModuleContext&) -> std::function<void()> {
    table["test.big"] = Simple([&](const Json&) -> MethodResult {
      ran++;
      return OJson{{"x", std::string(100 * 1024, 'x')}};
    });
    return nullptr;
  });
  Server server(std::move(options));
  std::thread serve([&] {
    EXPECT_FALSE(server.Serve(in[0], out[1]));
    close(out[1]);
  });
  constexpr int kRequests = 2000;
  std::thread writer([&] {
    std::string all;
    for (int i = 1; i <= kRequests; i++) all += R"({"id":)" + std::to_string(i) + R"(,"method":"test.big"})" "\n";
    size_t off = 0;
    while (off < all.size()) {
      ssize_t n = write(in[1], all.data() + off, all.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
    close(in[1]);
  });
  // The pipe takes one answer's worth; the writer thread and four workers
  // block with one more each; then nothing moves.
  for (int i = 0; i < 2000 && ran.load() < 4; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(ran.load(), 8);
  // Reading again lets everything through.
  size_t lines = 0;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    lines += static_cast<size_t>(std::count(buf, buf + n, '\n'));
  }
  writer.join();
  serve.join();
  EXPECT_EQ(lines, static_cast<size_t>(kRequests));
  EXPECT_EQ(ran.load(), kRequests);
  close(in[0]);
  close(out[0]);
}

TEST(ParseRequestTest, DecodesOrDrops) {
  struct Case {
    const char* line;
    bool dropped;
    uint64_t id;
    std::string method;
    bool has_params;
  } cases[] = {
      {R"({"id":7,"method":"m","params":{"a":1}})", false, 7, "m", true},
      {R"({"id":18446744073709551615,"method":"m"})", false, UINT64_MAX, "m", false},
      {R"({"method":"m","params":null})", false, 0, "m", true},
      {R"({"id":null,"method":null})", false, 0, "", false},
      {"null", false, 0, "", false},
      {R"({"id":"7","method":"m"})", true, 0, "", false},
      {R"({"id":-1,"method":"m"})", true, 0, "", false},
      {R"({"id":7.0,"method":"m"})", true, 0, "", false},
      {R"({"id":18446744073709551616,"method":"m"})", true, 0, "", false},
      {R"({"id":1,"method":["m"]})", true, 0, "", false},
      {R"([1,2])", true, 0, "", false},
      {R"({"id":1,)", true, 0, "", false},
  };
  for (const Case& c : cases) {
    std::optional<protocol::Request> req = ParseRequest(c.line);
    ASSERT_EQ(!req, c.dropped) << c.line;
    if (!req) continue;
    EXPECT_EQ(req->ID, c.id) << c.line;
    EXPECT_EQ(req->Method, c.method) << c.line;
    EXPECT_EQ(req->HasParams, c.has_params) << c.line;
  }
}

TEST(ServerTest, MethodTableHoldsHelloAndTheModulesMethods) {
  Server bare(ServerOptions{});
  ASSERT_EQ(bare.methods().size(), 1u);
  EXPECT_EQ(bare.methods().begin()->first, "hello");
  ServerOptions options;
  options.state_dir = "/nonexistent";
  options.modules = AllModules();
  Server server(std::move(options));
  std::vector<std::string> names;
  for (const auto& [name, spec] : server.methods()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "fs.createEntry", "fs.listRecursive", "fs.mkdir", "fs.readDir", "fs.readFile", "fs.realPath",
                       "fs.remove", "fs.rename", "fs.stat", "fs.writeFile", "hello", "net.listeners", "proc.kill",
                       "proc.list", "proc.read", "proc.remove", "proc.spawn", "proc.status", "pty.close", "pty.list",
                       "pty.open", "pty.resize", "pty.write", "watch.subscribe", "watch.unsubscribe"}));
}

TEST(StateDirTest, Resolution) {
  struct Case {
    const char* state;
    const char* home;
    std::string want;  // "" for an error
  } cases[] = {
      {"/s", "/h", "/s"},
      {"", "/h", "/h/.cache/orlix/helper/state"},
      {nullptr, "/h/", "/h/.cache/orlix/helper/state"},
      {nullptr, "", ""},
      {nullptr, nullptr, ""},
  };
  const char* old_state = getenv("ORLIX_HELPER_STATE_DIR");
  const char* old_home = getenv("HOME");
  std::string saved_state = old_state ? old_state : "", saved_home = old_home ? old_home : "";
  for (const Case& c : cases) {
    if (c.state) setenv("ORLIX_HELPER_STATE_DIR", c.state, 1); else unsetenv("ORLIX_HELPER_STATE_DIR");
    if (c.home) setenv("HOME", c.home, 1); else unsetenv("HOME");
    base::Result<std::string> dir = ResolveStateDir();
    if (c.want.empty()) {
      EXPECT_FALSE(dir.ok());
    } else {
      ASSERT_TRUE(dir.ok());
      EXPECT_EQ(*dir, c.want);
    }
  }
  if (old_state) setenv("ORLIX_HELPER_STATE_DIR", saved_state.c_str(), 1); else unsetenv("ORLIX_HELPER_STATE_DIR");
  if (old_home) setenv("HOME", saved_home.c_str(), 1); else unsetenv("HOME");
}

}  // namespace
}  // namespace farhand::server
