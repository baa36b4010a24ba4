// /stop and the stop button against the in-process scripted agent: what is
// stopped, what the chat sees, what happens to the session and the queue, and
// the races with the start and the end of a turn.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parleyd/router/router.h"
#include "testing/recording_transport/recording_transport.h"
#include "testing/router_support/router_support.h"

namespace parleyd::router {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
using fakes::ScriptedSession;
using hostclient::Command;
using hostclient::Response;
using namespace testing_support;

base::Result<Response> echoScript(ScriptedSession& s, const Command& c) {
  if (c.Type == "prompt") {
    s.Emit(fakes::TextDelta("echo: " + messageOf(c)));
    s.Emit(fakes::AgentEnd());
  }
  return fakes::OkResponse(c);
}

int count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<int>(std::count(v.begin(), v.end(), s));
}

class StopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/router_stop.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The standalone configuration: sessions stay open between turns, so a
    // closed session shows that the stop discarded it.
    pool_ = std::make_shared<hostclient::ProcessPool>(client_, 2);
  }
  void TearDown() override {
    if (router_) router_->Shutdown(0ms);
    (void)pool_->Shutdown(base::Background());
    fs::remove_all(dir_);
  }
  void start(std::shared_ptr<state::Store> store = nullptr) {
    router_ = std::make_unique<Router>(tr_, command::NewRouter(), store ? store : store_, pool_, dir_);
  }
  transport::InboundMessage msg(const std::string& text, const std::string& id = "in1") {
    transport::InboundMessage m;
    m.Platform = "mock";
    m.ChatID = "c1";
    m.UserID = "u1";
    m.MessageID = id;
    m.Text = text;
    return m;
  }
  void send(const transport::InboundMessage& m) { ASSERT_FALSE(router_->HandleInbound(base::Background(), m)); }
  bool waitSent(const std::string& text, int n = 1) {
    return tr_->WaitFor([&](const std::vector<fakes::Call>& calls) {
      int seen = 0;
      for (const auto& c : calls) seen += c.Op == "send" && c.Text == text;
      return seen >= n;
    });
  }
  // The value of the stop button the streamed answer carries.
  std::string buttonValue() {
    for (const auto& c : tr_->Calls()) {
      auto at = c.Buttons.find("=/stop ");
      if (c.Op == "send" && at != std::string::npos) return c.Buttons.substr(at + 1, c.Buttons.size() - at - 2);
    }
    return "<no button>";
  }
  // Output waits on the agent: the prompt is answered, then nothing comes.
  void hangAfter(const std::string& text) {
    client_->SetScript([text](ScriptedSession& s, const Command& c) -> base::Result<Response> {
      if (c.Type == "prompt" && !text.empty()) s.EmitAfterResponse(fakes::TextDelta(text));
      return fakes::OkResponse(c);
    });
  }

  std::string dir_;
  std::shared_ptr<fakes::ReactingTransport> tr_ = std::make_shared<fakes::ReactingTransport>(transport::Capabilities{
      .SupportsMessageEdit = true, .SupportsButtons = true, .SupportsReactions = true});
  std::shared_ptr<fakes::ScriptedClient> client_ = std::make_shared<fakes::ScriptedClient>(echoScript);
  std::shared_ptr<hostclient::ProcessPool> pool_;
  std::shared_ptr<state::MemoryStore> store_ = state::NewMemoryStore();
  std::unique_ptr<Router> router_;
};

TEST_F(StopTest, CommandAndButtonStopARunningTurnAndTheNextMessageResumesTheSession) {
  struct Case {
    std::string name;
    std::string shown;  // output before the stop; empty: none yet
    bool button;
  };
  const Case cases[] = {
      {"/stop mid-answer", "partial", false},
      {"button mid-answer", "partial", true},
      {"/stop before any output", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tr_ = std::make_shared<fakes::ReactingTransport>(tr_->Capabilities());
    client_ = std::make_shared<fakes::ScriptedClient>(echoScript);
    pool_ = std::make_shared<hostclient::ProcessPool>(client_, 2);
    store_ = state::NewMemoryStore();
    start();
    hangAfter(c.shown);
    send(msg("go", "in1"));
    ASSERT_TRUE(client_->WaitForCommands(1));
    if (!c.shown.empty()) {
      ASSERT_TRUE(tr_->WaitForSends(1));
    }
    auto stop = msg(c.button ? buttonValue() : "/stop", "in2");
    if (c.button) stop.ActionID = "press-1";
    send(stop);
    ASSERT_TRUE(waitSent("已停止"));

    auto session = client_->Sessions().at(0);
    EXPECT_TRUE(fakes::Eventually([&] { return session->closed() && pool_->Stats().Size == 0; }));  // discarded
    EXPECT_EQ(client_->AllCommands().size(), 1u);  // the prompt; the stop was not steered in
    std::vector<std::string> want = {"react+ in1: 👀"};
    if (!c.shown.empty()) {
      want.push_back("send m1 stream: partial [停止=" + buttonValue() + "]");
      want.push_back("edit m1 stream: partial");  // the shown text stays, the button goes
      want.push_back("end m1");
    }
    want.insert(want.end(), {"react- in1: 👀", "react+ in1: ❌"});
    want.push_back(std::string("send m") + (c.shown.empty() ? "1" : "2") + ": 已停止");
    EXPECT_THAT(tr_->Strings(false), ::testing::ElementsAreArray(want));

    // A late press or another /stop: nothing runs.
    send(stop);
    ASSERT_TRUE(waitSent("当前没有进行中的任务"));
    client_->SetScript(echoScript);
    send(msg("again", "in3"));
    ASSERT_TRUE(waitSent("echo: again"));
    auto sessions = client_->Sessions();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[1]->SessionPath(), "/sessions/s1.jsonl");  // the stored session file, resumed
    EXPECT_EQ(count(tr_->SentTexts(), "已停止"), 1);
    router_->Shutdown(0ms);
  }
}

TEST_F(StopTest, QueuedMessagesAreDroppedAndCounted) {
  auto gated = std::make_shared<GatedStore>();
  start(gated);
  send(msg("first", "in1"));
  ASSERT_TRUE(gated->WaitEntered(1));  // the turn is being prepared
  send(msg("second", "in2"));
  send(msg("third", "in3"));
  send(msg("/stop", "in4"));
  send(msg("after", "in5"));  // arrives after the stop: kept
  gated->Open();
  ASSERT_TRUE(waitSent("已停止，丢弃了 2 条排队消息"));
  ASSERT_TRUE(waitSent("echo: after"));
  std::vector<std::string> prompts;
  for (const auto& cmd : client_->AllCommands()) {
    if (cmd.Type == "prompt") prompts.push_back(messageOf(cmd));
  }
  EXPECT_THAT(prompts, ElementsAre("after"));  // nothing of the stopped turn reached the agent
}

TEST_F(StopTest, StopTakenFromTheQueueAtTheStartOfATurn) {
  // The worker has not registered the turn when /stop arrives, so it queues;
  // the turn takes it while batching and stops, dropping the batched message.
  auto gated = std::make_shared<GatedStore>();
  start(gated);
  send(msg("/whoami", "in0"));  // holds the worker in the store
  ASSERT_TRUE(gated->WaitEntered(1));
  send(msg("first", "in1"));
  send(msg("second", "in2"));
  send(msg("/stop", "in3"));
  gated->Open();
  ASSERT_TRUE(waitSent("已停止，丢弃了 1 条排队消息"));
  for (const auto& cmd : client_->AllCommands()) EXPECT_NE(cmd.Type, "prompt");
  send(msg("next", "in4"));
  ASSERT_TRUE(waitSent("echo: next"));
}

TEST_F(StopTest, NothingRunningChangesNothing) {
  start();
  send(msg("/stop"));
  ASSERT_TRUE(waitSent("当前没有进行中的任务"));
  EXPECT_THAT(client_->AllCommands(), IsEmpty());
  send(msg("/stop 123abc"));  // a button of a turn long gone
  ASSERT_TRUE(waitSent("当前没有进行中的任务", 2));
  EXPECT_THAT(client_->AllCommands(), IsEmpty());
}

TEST_F(StopTest, AnOlderTurnsButtonDoesNotStopTheRunningTurn) {
  start();
  hangAfter("partial");
  send(msg("go"));
  ASSERT_TRUE(tr_->WaitForSends(1));
  std::string current = buttonValue();
  send(msg("/stop 0", "in2"));  // not this turn's token
  ASSERT_TRUE(waitSent("当前没有进行中的任务"));
  EXPECT_FALSE(client_->Sessions().at(0)->closed());
  send(msg(current, "in3"));
  ASSERT_TRUE(waitSent("已停止"));
}

TEST_F(StopTest, StopRacingTheEndOfTheTurnGivesExactlyOneEndReply) {
  // The agent answers at once, so each /stop lands somewhere between the
  // queue, the start of the turn, its answer and its end.
  start();
  auto endReplies = [](const std::vector<fakes::Call>& calls) {
    int n = 0;
    for (const auto& c : calls) {
      n += c.Op == "send" && (c.Text.rfind("已停止", 0) == 0 || c.Text == "当前没有进行中的任务");
    }
    return n;
  };
  constexpr int kRounds = 30;
  for (int i = 0; i < kRounds; ++i) {
    send(msg("go " + std::to_string(i), "g" + std::to_string(i)));
    send(msg("/stop", "s" + std::to_string(i)));
    ASSERT_TRUE(tr_->WaitFor([&](const std::vector<fakes::Call>& calls) { return endReplies(calls) >= i + 1; }));
  }
  send(msg("ping", "p"));
  ASSERT_TRUE(waitSent("echo: ping"));
  // Every reply to a stop is sent by the worker before it takes "ping".
  EXPECT_EQ(endReplies(tr_->Calls()), kRounds) << ::testing::PrintToString(tr_->SentTexts());
}

}  // namespace
}  // namespace parleyd::router
