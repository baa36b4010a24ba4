// End to end: mock channel -> router -> pool -> fake agent process -> bridge
// -> mock channel output, in the host configuration (pool of one, each agent
// process closed after its turn, memory store).
#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/platform.h"
#include "parleyd/hostclient/local/local.h"
#include "parleyd/router/router.h"
#include "parleyd/transport/mock/mock.h"
#include "testing/recording_transport/recording_transport.h"

namespace parleyd::router {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;

Json respond() { return {{"op", "respond"}, {"success", true}}; }
Json text(const std::string& d) { return {{"op", "text"}, {"delta", d}}; }
Json messageEnd() { return {{"op", "messageEnd"}}; }
Json agentEnd() { return {{"op", "agentEnd"}}; }

Json echoScript() {
  return {{"sessionFile", "/sessions/e2e.jsonl"},
          {"on", {{"prompt", {respond(), text("echo: $MESSAGE"), messageEnd(), agentEnd()}}}}};
}

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/router_e2e.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    script_ = dir_ + "/script.json";
    writeScript(echoScript());

    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    inWrite_ = in[1];
    outRead_ = out[0];
    outWrite_ = out[1];
    channel_ = std::make_shared<transport::mock::Transport>(in[0], out[1]);

    hostclient::local::Options opts;
    opts.Bin = PARLEY_BIN_DIR "/fake-agent";
    opts.BinPrefixArgs = {"--fake-script", script_};
    opts.CloseTimeout = 5s;
    pool_ = std::make_shared<hostclient::ProcessPool>(hostclient::local::New(opts), 1);
    pool_->SetCloseOnIdle(true);
    router_ = New(channel_, command::NewRouter(), store_, pool_, dir_ + "/conv");
    router_->SetDatedCwd(true);

    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    startThread_ = std::thread([this] { startErr_ = channel_->Start(ctx_, router_.get()); });
    readerThread_ = std::thread([this] { readOutput(); });
  }

  void TearDown() override {
    cancel_();
    (void)channel_->Stop();
    startThread_.join();
    router_->Shutdown(0ms);
    (void)pool_->Shutdown(base::Background());
    ::close(inWrite_);
    ::close(outWrite_);
    readerThread_.join();
    ::close(outRead_);
    fs::remove_all(dir_);
  }

  void writeScript(const Json& j) {
    std::ofstream(script_ + ".tmp") << j.dump();
    fs::rename(script_ + ".tmp", script_);
  }
  void say(const std::string& t, const std::string& user = "u1") {
    std::string line = base::EncodeJSON(Json{{"chatId", "c1"}, {"userId", user}, {"text", t}}) + "\n";
    ASSERT_EQ(::write(inWrite_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void readOutput() {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(outRead_, chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        auto j = base::ParseJSON(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        if (!j.ok() || j->value("action", "") != "send") continue;
        std::lock_guard<std::mutex> lock(mu_);
        sent_.push_back(j->value("text", ""));
        cv_.notify_all();
      }
    }
  }
  // Waits for the n-th sent text (1-based) and returns it.
  std::string sent(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, 30s, [&] { return sent_.size() >= n; })) return "<timed out>";
    return sent_[n - 1];
  }
  // Waits until the turn's agent process has been closed (host mode), so the
  // next message starts a turn of its own instead of being steered.
  void waitIdle() {
    ASSERT_TRUE(parleyd::fakes::Eventually([&] { return pool_->Stats().Size == 0; }, 30s));
  }
  std::string storedPath() {
    auto e = store_->GetSession(base::Background(), "u1", "c1");
    return e.ok() && e->has_value() ? (*e)->SessionPath : "<none>";
  }

  std::string dir_, script_;
  int inWrite_ = -1, outRead_ = -1, outWrite_ = -1;
  std::shared_ptr<transport::mock::Transport> channel_;
  std::shared_ptr<hostclient::ProcessPool> pool_;
  std::shared_ptr<state::MemoryStore> store_ = state::NewMemoryStore();
  std::unique_ptr<Router> router_;
  base::Ctx ctx_;
  base::CancelFunc cancel_;
  base::Error startErr_;
  std::thread startThread_, readerThread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> sent_;
};

TEST_F(EndToEndTest, TurnsCommandsAndNew) {
  say("hello");
  EXPECT_EQ(sent(1), "echo: hello");
  EXPECT_EQ(storedPath(), "/sessions/e2e.jsonl");
  waitIdle();

  say("/whoami");
  EXPECT_THAT(sent(2), ::testing::HasSubstr("- **会话**：`/sessions/e2e.jsonl`"));

  Json s = echoScript();
  s["on"]["flush_memory"] = Json::array({{{"op", "respond"}, {"success", true}, {"data", {{"written", 3}}}}});
  writeScript(s);
  say("/new");
  EXPECT_EQ(sent(3), "已开启新会话（已凝结 3 条记忆到长期记忆），下一条消息将从空上下文开始。");
  EXPECT_EQ(storedPath(), "");
  waitIdle();

  say("again");
  EXPECT_EQ(sent(4), "echo: again");
  EXPECT_EQ(storedPath(), "/sessions/e2e.jsonl");
  EXPECT_TRUE(fs::is_directory(dir_ + "/conv/" + base::LocalDate(std::chrono::system_clock::now())));
}

TEST_F(EndToEndTest, SteeringIntoARunningTurn) {
  Json s = echoScript();
  s["on"]["prompt"] = {respond(), text("working"), messageEnd(), {{"op", "waitFor"}, {"command", "steer"}}, agentEnd()};
  s["on"]["steer"] = {respond(), text("steered: $MESSAGE"), messageEnd()};
  writeScript(s);
  say("first");
  EXPECT_EQ(sent(1), "working");
  say("second");
  EXPECT_EQ(sent(2), "steered: second");
  waitIdle();
  writeScript(echoScript());
  say("third");  // a new turn once the steered one has ended
  EXPECT_EQ(sent(3), "echo: third");
}

TEST_F(EndToEndTest, CrashedAgentThenAWorkingTurn) {
  Json s = echoScript();
  s["on"]["prompt"] = {respond(), text("half"), messageEnd(), {{"op", "exit"}, {"code", 1}}};
  writeScript(s);
  say("one");
  EXPECT_EQ(sent(1), "half");
  EXPECT_EQ(sent(2), "error: bridge: agent event stream closed before agent_end");
  waitIdle();

  writeScript(echoScript());
  say("two");
  EXPECT_EQ(sent(3), "echo: two");
}

// The agent killed or writing garbage in the middle of a turn: the chat gets
// an error reply, the next message has a working turn, and no thread of the
// turn is left behind (the process's thread count comes back to what it was
// after a plain turn).
TEST_F(EndToEndTest, AgentFaultsMidTurn) {
  auto threads = [] {
    int n = 0;
#if PARLEY_HAVE_PROC_FS
    if (DIR* d = opendir("/proc/self/task")) {
      while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
      closedir(d);
    }
#endif
    return n;
  };
  say("warm");
  EXPECT_EQ(sent(1), "echo: warm");
  waitIdle();
  const int baseline = threads();

  const Json garbage[] = {{{"op", "raw"}, {"line", "\x01not json {"}},
                          {{"op", "raw"}, {"line", "{\"type\":"}, {"bytes", 300000}},
                          {{"op", "emit"}, {"event", {{"type", 7}, {"message", {{"content", "x"}}}}}},
                          {{"op", "emit"}, {"event", {{"type", "message_update"}, {"assistantMessageEvent", 1}}}}};
  struct Case {
    std::string name;
    Json prompt;
  };
  std::vector<Case> cases = {
      {"killed", Json::array({respond(), text("half"), messageEnd(), {{"op", "kill"}}})},
      {"garbage, then killed", Json::array({respond(), text("half"), garbage[0], garbage[1], garbage[2],
                                            garbage[3], {{"op", "kill"}}})},
      {"garbage, then the turn ends", Json::array({respond(), garbage[0], garbage[1], garbage[2], garbage[3],
                                                   text("whole"), messageEnd(), agentEnd()})},
      {"output closed, process alive", Json::array({respond(), text("half"), {{"op", "closeStdout"}},
                                                    {{"op", "hang"}}})},
  };
  size_t n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json s = echoScript();
    s["on"]["prompt"] = c.prompt;
    writeScript(s);
    say("fault");
    std::string last;
    bool error_reply = false;
    // Every reply of the faulty turn, up to its error reply (or its end).
    while (!error_reply) {
      last = sent(++n);
      ASSERT_NE(last, "<timed out>");
      error_reply = last.rfind("error", 0) == 0 || last.find("错误") != std::string::npos || last == "whole";
    }
    waitIdle();
    writeScript(echoScript());
    say("next");
    // Replies the faulty turn still had in flight come first.
    std::string got;
    do {
      got = sent(++n);
    } while (got != "echo: next" && got != "<timed out>");
    EXPECT_EQ(got, "echo: next");
    waitIdle();
    EXPECT_TRUE(parleyd::fakes::Eventually([&] { return threads() <= baseline; }, 10s))
        << threads() << " threads, " << baseline << " after a plain turn";
  }
#if !PARLEY_HAVE_PROC_FS
  GTEST_SKIP() << "counting threads needs the Linux process file system: only the replies were checked";
#endif
}

}  // namespace
}  // namespace parleyd::router
