// End to end: /stop and the stop button against real fake-agent processes in
// the host configuration (pool of one, each agent process closed after its
// turn), with a transport that has buttons, edits and reactions.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "parleyd/hostclient/local/local.h"
#include "parleyd/router/router.h"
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
Json sleepMs(int ms) { return {{"op", "sleep"}, {"ms", ms}}; }

class StopEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/router_stop_e2e.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    script_ = dir_ + "/script.json";
    record_ = dir_ + "/record.jsonl";
    fs::create_directories(dir_ + "/conv");
    writePrompt({respond(), text("echo: $MESSAGE"), messageEnd(), agentEnd()});

    hostclient::local::Options opts;
    opts.Bin = PARLEY_BIN_DIR "/fake-agent";
    opts.BinPrefixArgs = {"--fake-script", script_};
    opts.CloseTimeout = 1s;  // an agent that ignores the stop is killed after this
    pool_ = std::make_shared<hostclient::ProcessPool>(hostclient::local::New(opts), 1);
    pool_->SetCloseOnIdle(true);
    router_ = New(tr_, command::NewRouter(), store_, pool_, dir_ + "/conv");
  }
  void TearDown() override {
    router_->Shutdown(0ms);
    (void)pool_->Shutdown(base::Background());
    fs::remove_all(dir_);
  }

  void writePrompt(const Json& steps) {
    Json j = {{"sessionFile", "/sessions/stop.jsonl"}, {"record", record_}, {"on", {{"prompt", steps}}}};
    std::ofstream(script_ + ".tmp") << j.dump();
    fs::rename(script_ + ".tmp", script_);
  }
  void say(const std::string& t, const std::string& id, const std::string& action = "") {
    transport::InboundMessage m;
    m.Platform = "mock";
    m.ChatID = "c1";
    m.UserID = "u1";
    m.MessageID = id;
    m.Text = t;
    m.ActionID = action;
    ASSERT_FALSE(router_->HandleInbound(base::Background(), m));
  }
  bool waitSent(const std::string& t, std::chrono::milliseconds timeout = 20s) {
    return tr_->WaitFor(
        [&](const std::vector<fakes::Call>& calls) {
          for (const auto& c : calls) {
            if (c.Op == "send" && c.Text == t) return true;
          }
          return false;
        },
        timeout);
  }
  std::vector<Json> records(const std::string& kind) {
    std::vector<Json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      auto j = base::ParseJSON(line);
      if (j.ok() && j->value("kind", "") == kind) out.push_back(*j);
    }
    return out;
  }
  std::string buttonValue() {
    for (const auto& c : tr_->Calls()) {
      auto at = c.Buttons.find("=/stop ");
      if (c.Op == "send" && at != std::string::npos) return c.Buttons.substr(at + 1, c.Buttons.size() - at - 2);
    }
    return "<no button>";
  }

  std::string dir_, script_, record_;
  std::shared_ptr<fakes::ReactingTransport> tr_ = std::make_shared<fakes::ReactingTransport>(transport::Capabilities{
      .SupportsMessageEdit = true, .SupportsButtons = true, .SupportsReactions = true, .MaxMessageLength = 4096});
  std::shared_ptr<hostclient::ProcessPool> pool_;
  std::shared_ptr<state::MemoryStore> store_ = state::NewMemoryStore();
  std::unique_ptr<Router> router_;
};

TEST_F(StopEndToEndTest, AMinuteLongTurnIsStoppedAndTheNextMessageResumesItsSession) {
  struct Case {
    std::string name;
    Json prompt;
    bool button;
    bool output;  // the turn showed output before the stop
  };
  const Case cases[] = {
      {"/stop: an agent that ends its turn on abort",
       {respond(), text("partial"), {{"op", "waitFor"}, {"command", "abort"}}, messageEnd(), agentEnd()},
       false,
       true},
      {"button: an agent that ignores the abort is killed",
       {respond(), text("partial"), sleepMs(60000), agentEnd()},
       true,
       true},
      {"/stop in the first second, before any output", {respond(), sleepMs(60000), agentEnd()}, false, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string n = std::to_string(++round);
    tr_->Clear();
    writePrompt(c.prompt);
    say("long job", "in" + n);
    if (c.output) {
      ASSERT_TRUE(tr_->WaitForSends(1));
    } else {
      ASSERT_TRUE(fakes::Eventually([&] {  // the agent has taken the prompt
        int prompts = 0;
        for (const auto& r : records("recv")) prompts += r.value("line", "").find("long job") != std::string::npos;
        return prompts >= round;
      }));
    }
    auto starts = records("start");
    ASSERT_EQ(starts.size(), 2u * round - 1);
    const pid_t pid = starts.back()["pid"].get<int>();

    if (c.button) {
      say(buttonValue(), "cb" + n, "press-" + n);
    } else {
      say("/stop", "stop" + n);
    }
    // Stopped within 2 s: the reply, and the agent process is gone.
    ASSERT_TRUE(waitSent("已停止", 2s)) << ::testing::PrintToString(tr_->Strings(false));
    EXPECT_TRUE(fakes::Eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 2s));
    EXPECT_TRUE(tr_->WaitFor([&](const std::vector<fakes::Call>& calls) {
      for (const auto& call : calls) {
        if (call.String() == "react+ in" + n + ": ❌") return true;
      }
      return false;
    }));
    if (c.output) {
      auto strings = tr_->Strings(false);
      // The button is gone, the text stays.
      EXPECT_THAT(strings, ::testing::Contains(::testing::MatchesRegex("edit m[0-9]+ stream: partial")));
    }

    writePrompt({respond(), text("echo: $MESSAGE"), messageEnd(), agentEnd()});
    say("next", "next" + n);
    ASSERT_TRUE(waitSent("echo: next"));
    starts = records("start");
    ASSERT_EQ(starts.size(), 2u * round);
    // The next agent resumes the stored session file.
    EXPECT_THAT(starts.back()["args"].dump(), ::testing::HasSubstr("\"--session\",\"/sessions/stop.jsonl\""));
    ASSERT_TRUE(fakes::Eventually([&] { return pool_->Stats().Size == 0; }));
    // Exactly one end reply.
    int ends = 0;
    for (const auto& t : tr_->SentTexts()) ends += t == "已停止" || t == "当前没有进行中的任务";
    EXPECT_EQ(ends, 1);
  }
}

TEST_F(StopEndToEndTest, StopRacingTheTurnsOwnEnd) {
  // The agent answers at once: each /stop races the end of a real turn.
  for (int i = 0; i < 10; ++i) {
    say("quick " + std::to_string(i), "q" + std::to_string(i));
    say("/stop", "s" + std::to_string(i));
    ASSERT_TRUE(tr_->WaitFor([&](const std::vector<fakes::Call>& calls) {
      int n = 0;
      for (const auto& c : calls) n += c.Op == "send" && (c.Text == "已停止" || c.Text == "当前没有进行中的任务");
      return n >= i + 1;
    }));
  }
  say("last", "last");
  ASSERT_TRUE(waitSent("echo: last"));
  int ends = 0;
  for (const auto& t : tr_->SentTexts()) ends += t == "已停止" || t == "当前没有进行中的任务";
  EXPECT_EQ(ends, 10);
}

}  // namespace
}  // namespace parleyd::router
