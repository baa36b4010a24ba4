#include "parleyd/router/router.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "testing/recording_transport/recording_transport.h"
#include "testing/router_support/router_support.h"

namespace parleyd::router {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using fakes::ScriptedSession;
using hostclient::Command;
using hostclient::Response;
using namespace testing_support;

std::vector<std::string> prompts(const std::vector<Command>& cmds) {
  std::vector<std::string> out;
  for (const auto& c : cmds) {
    if (c.Type == "prompt") out.push_back((isSteer(c) ? "steer: " : "prompt: ") + messageOf(c));
  }
  return out;
}

// Answers every prompt with "echo: <message>" and ends the turn.
base::Result<Response> echoScript(ScriptedSession& s, const Command& c) {
  if (c.Type == "prompt") {
    s.Emit(fakes::TextDelta("echo: " + messageOf(c)));
    s.Emit(fakes::MessageEnd());
    s.Emit(fakes::AgentEnd());
  }
  return fakes::OkResponse(c);
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/router_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    pool_ = std::make_shared<hostclient::ProcessPool>(client_, 1);
    pool_->SetCloseOnIdle(true);  // the host configuration
  }
  void TearDown() override {
    if (router_) router_->Shutdown(0ms);
    (void)pool_->Shutdown(base::Background());
    fs::remove_all(dir_);
  }
  Router& router(std::shared_ptr<state::Store> store = nullptr) {
    if (!store) store = store_;
    router_ = std::make_unique<Router>(tr_, command::NewRouter(), store, pool_, dir_);
    return *router_;
  }
  transport::InboundMessage msg(const std::string& text, const std::string& user = "u1",
                                const std::string& id = "in1") {
    transport::InboundMessage m;
    m.Platform = "mock";
    m.ChatID = "c1";
    m.UserID = user;
    m.MessageID = id;
    m.Text = text;
    return m;
  }
  void send(const transport::InboundMessage& m) { ASSERT_FALSE(router_->HandleInbound(base::Background(), m)); }
  std::string storedPath(const std::string& user = "u1") {
    auto e = store_->GetSession(base::Background(), user, "c1");
    return e.ok() && e->has_value() ? (*e)->SessionPath : "<none>";
  }

  std::string dir_;
  std::shared_ptr<fakes::RecordingTransport> tr_ = std::make_shared<fakes::RecordingTransport>();
  std::shared_ptr<fakes::ScriptedClient> client_ = std::make_shared<fakes::ScriptedClient>(echoScript);
  std::shared_ptr<hostclient::ProcessPool> pool_;
  std::shared_ptr<state::MemoryStore> store_ = state::NewMemoryStore();
  std::unique_ptr<Router> router_;
};

TEST_F(RouterTest, TurnStreamsTheAnswerAndStoresTheReportedSession) {
  router();
  send(msg("hi"));
  ASSERT_TRUE(tr_->WaitForSends(1));
  EXPECT_EQ(tr_->SentTexts(), std::vector<std::string>{"echo: hi"});
  EXPECT_EQ(storedPath(), "/sessions/s1.jsonl");
  ASSERT_TRUE(fakes::Eventually([&] { return pool_->Stats().Size == 0; }));  // closed after the turn

  send(msg("again"));
  ASSERT_TRUE(tr_->WaitForSends(2));
  auto sessions = client_->Sessions();
  ASSERT_EQ(sessions.size(), 2u);  // host mode: one process per turn
  EXPECT_EQ(sessions[1]->SessionPath(), "/sessions/s1.jsonl");
  EXPECT_EQ(sessions[1]->cwd(), dir_);
}

TEST_F(RouterTest, CommandsAreAnsweredWithoutTheAgent) {
  router();
  send(msg("  /help "));
  send(msg("/nope"));
  ASSERT_TRUE(tr_->WaitForSends(2));
  auto texts = tr_->SentTexts();
  EXPECT_THAT(texts[0], HasSubstr("**可用命令**"));
  EXPECT_EQ(texts[1], "未知命令 `/nope`，使用 `/help` 查看可用命令。");
  EXPECT_TRUE(client_->Sessions().empty());
}

TEST_F(RouterTest, CommandReplyFailureIsAnsweredWithTheErrorReply) {
  tr_->SetFailer([](const fakes::Call& c) {
    return c.Text.starts_with("**可用命令**") ? base::Error::New("too long") : base::Error();
  });
  router();
  send(msg("/help"));
  ASSERT_TRUE(tr_->WaitForSends(2));
  EXPECT_EQ(tr_->SentTexts(), std::vector<std::string>{"error: too long"});
}

TEST_F(RouterTest, MessagesWaitingAtTheStartBecomeOnePrompt) {
  auto gated = std::make_shared<GatedStore>();
  router(gated);
  send(msg("first"));
  ASSERT_TRUE(gated->WaitEntered(1));
  send(msg("second", "u1", "in2"));
  transport::InboundMessage withFiles = msg("compare", "u1", "in3");
  withFiles.Attachments = {{.Kind = "image", .URL = "/inbox/a.png"}, {.Kind = "file", .URL = ""},
                           {.Kind = "file", .URL = "/inbox/b.txt"}};
  send(withFiles);
  send(msg("/help", "u1", "in4"));  // batched as text, not run as a command
  gated->Open();
  ASSERT_TRUE(tr_->WaitForSends(1));
  EXPECT_THAT(prompts(client_->AllCommands()),
              ElementsAre("prompt: first\nsecond\n@/inbox/a.png\n@/inbox/b.txt\ncompare\n/help"));
}

// The first prompt streams some output and keeps the turn open; the steered
// message ends it.
base::Result<Response> steerScript(ScriptedSession& s, const Command& c) {
  if (c.Type == "prompt" && !isSteer(c)) {
    s.Emit(fakes::TextDelta("working"));
    s.Emit(fakes::MessageEnd());
  } else if (c.Type == "prompt") {
    s.Emit(fakes::TextDelta("steered: " + messageOf(c)));
    s.Emit(fakes::MessageEnd());
    s.Emit(fakes::AgentEnd());
  }
  return fakes::OkResponse(c);
}

TEST_F(RouterTest, MessagesDuringATurnAreSteeredIntoIt) {
  for (const std::string second : {"more", "/new"}) {
    SCOPED_TRACE(second);
    tr_->Clear();
    client_ = std::make_shared<fakes::ScriptedClient>(steerScript);
    pool_ = std::make_shared<hostclient::ProcessPool>(client_, 1);
    pool_->SetCloseOnIdle(true);
    router();
    send(msg("first"));
    ASSERT_TRUE(tr_->WaitForSends(1));
    send(msg(second, "u1", "in2"));
    ASSERT_TRUE(tr_->WaitForSends(2));
    EXPECT_EQ(tr_->SentTexts(), (std::vector<std::string>{"working", "steered: " + second}));
    EXPECT_THAT(prompts(client_->AllCommands()), ElementsAre("prompt: first", "steer: " + second));
    EXPECT_EQ(client_->Sessions().size(), 1u);
    router_->Shutdown();
  }
}

TEST_F(RouterTest, MessageAfterTheAgentEndedStartsTheNextTurnInsteadOfSteering) {
  // The final flush of the turn blocks in the transport, so the next message
  // arrives after "agent_end" but before the bridge has returned.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  tr_->SetFailer([&](const fakes::Call& c) {
    if (c.Text == "echo: first") {
      std::unique_lock<std::mutex> lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    return base::Error();
  });
  client_->SetScript([](ScriptedSession& s, const Command& c) -> base::Result<Response> {
    if (c.Type == "prompt") {
      s.Emit(fakes::TextDelta("echo: " + messageOf(c)));
      s.Emit(fakes::AgentEnd());  // the answer goes out at the flush of agent_end
    }
    return fakes::OkResponse(c);
  });
  router();
  send(msg("first"));
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return entered; }));
  }
  send(msg("second", "u1", "in2"));
  // Give the worker time to see the message; a steer would show up here.
  EXPECT_FALSE(fakes::Eventually([&] { return client_->AllCommands().size() > 1; }, 200ms))
      << ::testing::PrintToString(prompts(client_->AllCommands()));
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(tr_->WaitForSends(2));
  EXPECT_EQ(tr_->SentTexts()[1], "echo: second");
  EXPECT_THAT(prompts(client_->AllCommands()), ElementsAre("prompt: first", "prompt: second"));
}

TEST_F(RouterTest, FailedSteeringIsReportedAndTheTurnGoesOn) {
  client_->SetScript([](ScriptedSession& s, const Command& c) -> base::Result<Response> {
    if (c.Type == "prompt" && isSteer(c)) {
      return hostclient::MakeFailure("agent_busy", "turn", "continue_session", "cannot steer now");
    }
    if (c.Type == "prompt") s.Emit(fakes::TextDelta("working")), s.Emit(fakes::MessageEnd());
    return fakes::OkResponse(c);
  });
  router();
  send(msg("first"));
  ASSERT_TRUE(tr_->WaitForSends(1));
  send(msg("lost?", "u1", "in2"));
  ASSERT_TRUE(tr_->WaitForSends(2));
  EXPECT_EQ(tr_->SentTexts()[1], "error: cannot steer now");
  // The turn is still running: its further output reaches the chat.
  auto session = client_->Sessions().at(0);
  session->Emit(fakes::TextDelta("done"));
  session->Emit(fakes::AgentEnd());
  ASSERT_TRUE(tr_->WaitForSends(3));
  EXPECT_EQ(tr_->SentTexts()[2], "done");
  EXPECT_TRUE(fakes::Eventually([&] { return session->closed(); }));  // released normally
}

TEST_F(RouterTest, SteeringThatNeedsARestartDiscardsTheSession) {
  client_->SetScript([](ScriptedSession& s, const Command& c) -> base::Result<Response> {
    if (c.Type == "prompt" && isSteer(c)) {
      return hostclient::MakeFailure("process_io_failed", "turn", "restart_session", "write stdin: broken pipe");
    }
    if (c.Type == "prompt") s.Emit(fakes::TextDelta("working")), s.Emit(fakes::MessageEnd());
    return fakes::OkResponse(c);
  });
  pool_ = std::make_shared<hostclient::ProcessPool>(client_, 2);  // keeps idle sessions: only a discard closes
  router();
  send(msg("first"));
  ASSERT_TRUE(tr_->WaitForSends(1));
  send(msg("second", "u1", "in2"));
  ASSERT_TRUE(tr_->WaitForSends(2));
  EXPECT_EQ(tr_->SentTexts()[1], "error: write stdin: broken pipe");
  EXPECT_TRUE(client_->Sessions().at(0)->closed());
  EXPECT_EQ(pool_->Stats().Size, 0);
}

TEST_F(RouterTest, CrashedAgentIsDiscardedAndTheNextTurnWorks) {
  int prompts_seen = 0;
  client_->SetScript([&](ScriptedSession& s, const Command& c) -> base::Result<Response> {
    if (c.Type == "prompt" && prompts_seen++ == 0) {
      s.Emit(fakes::TextDelta("half"));
      s.Crash();
      return fakes::OkResponse(c);
    }
    return echoScript(s, c);
  });
  pool_ = std::make_shared<hostclient::ProcessPool>(client_, 2);  // standalone-like: no close on idle
  router();
  send(msg("one"));
  ASSERT_TRUE(tr_->WaitForSends(2));
  EXPECT_EQ(tr_->SentTexts(),
            (std::vector<std::string>{"half", "error: bridge: agent event stream closed before agent_end"}));
  EXPECT_TRUE(client_->Sessions().at(0)->closed());

  send(msg("two", "u1", "in2"));
  ASSERT_TRUE(tr_->WaitForSends(3));
  EXPECT_EQ(tr_->SentTexts()[2], "echo: two");
  auto sessions = client_->Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[1]->SessionPath(), sessions[0]->SessionPath());  // same session file, new process
}

TEST_F(RouterTest, PromptFailuresAreWrappedAndRestartFailuresDiscard) {
  client_->SetScript([](ScriptedSession&, const Command& c) -> base::Result<Response> {
    if (c.Type == "prompt") {
      return hostclient::MakeFailure("process_exited", "turn", "restart_session", "subprocess exited");
    }
    return fakes::OkResponse(c);
  });
  pool_ = std::make_shared<hostclient::ProcessPool>(client_, 2);
  router();
  send(msg("x"));
  ASSERT_TRUE(tr_->WaitForSends(1));
  EXPECT_EQ(tr_->SentTexts()[0], "error: send prompt: subprocess exited");
  EXPECT_TRUE(client_->Sessions().at(0)->closed());
  EXPECT_EQ(pool_->Stats().Size, 0);
}

TEST_F(RouterTest, SecondConversationIsRefusedWhileTheOnlySessionIsBusyWithoutAQueueTimeout) {
  client_->SetScript(steerScript);
  pool_->SetQueueTimeout(0ms);
  router();
  send(msg("long turn", "alice"));
  ASSERT_TRUE(tr_->WaitForSends(1));
  send(msg("me too", "bob"));
  ASSERT_TRUE(tr_->WaitForSends(2));
  EXPECT_EQ(tr_->SentTexts()[1],
            "error: acquire session: hostclient: pool full and no idle session to evict: all sessions in flight");
}

TEST_F(RouterTest, DatedWorkingDirectoryAndSessionPathChanges) {
  client_->SetScript([](ScriptedSession& s, const Command& c) -> base::Result<Response> {
    if (c.Type == "prompt") {
      s.Emit(base::EncodeJSON(base::Json{{"type", "session_path_changed"}, {"to", "/sessions/forked.jsonl"}}));
      s.Emit(fakes::AgentEnd());
    }
    return fakes::OkResponse(c);
  });
  router().SetDatedCwd(true);
  send(msg("x"));
  ASSERT_TRUE(client_->WaitForCommands(1));
  ASSERT_TRUE(fakes::Eventually([&] { return storedPath() == "/sessions/forked.jsonl"; }));
  const std::string day = dir_ + "/" + base::LocalDate(std::chrono::system_clock::now());
  EXPECT_EQ(client_->Sessions().at(0)->cwd(), day);
  EXPECT_TRUE(fs::is_directory(day));
}

TEST_F(RouterTest, ReportedSessionIsStoredBeforeThePrompt) {
  std::string storedAtPrompt;
  client_->SetScript([&](ScriptedSession& s, const Command& c) -> base::Result<Response> {
    if (c.Type == "prompt") storedAtPrompt = storedPath();
    return echoScript(s, c);
  });
  router();
  send(msg("x"));
  ASSERT_TRUE(tr_->WaitForSends(1));
  EXPECT_EQ(storedAtPrompt, "/sessions/s1.jsonl");
}

TEST_F(RouterTest, SetTransportRoutesLaterRepliesToTheNewTransport) {
  router();
  auto other = std::make_shared<fakes::RecordingTransport>();
  router_->SetTransport(other);
  send(msg("/whoami"));
  ASSERT_TRUE(other->WaitForSends(1));
  send(msg("hi", "u1", "in2"));
  ASSERT_TRUE(other->WaitForSends(2));
  EXPECT_EQ(other->SentTexts()[1], "echo: hi");
  EXPECT_EQ(tr_->Count("send"), 0);
}

TEST_F(RouterTest, ShutdownRefusesMessagesAndEndsAHungTurn) {
  client_->SetScript([](ScriptedSession&, const Command& c) -> base::Result<Response> {
    return fakes::OkResponse(c);  // the turn never ends
  });
  router();
  send(msg("hang"));
  ASSERT_TRUE(client_->WaitForCommands(1));
  auto start = std::chrono::steady_clock::now();
  router_->Shutdown(50ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  base::Error err = router_->HandleInbound(base::Background(), msg("late"));
  EXPECT_EQ(err.message(), "router: shut down");
  EXPECT_TRUE(err.Is(ErrShutDown()));
  router_->SetTransport(std::make_shared<fakes::RecordingTransport>());  // ignored, no crash
  router_->Shutdown();  // idempotent
}

TEST_F(RouterTest, FullQueueBlocksUntilTheContextEnds) {
  auto gated = std::make_shared<GatedStore>();
  router(gated);
  send(msg("taken by the worker"));
  ASSERT_TRUE(gated->WaitEntered(1));
  for (size_t i = 0; i < kQueueSize; ++i) send(msg("wait " + std::to_string(i)));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 50ms);
  base::Error err = router_->HandleInbound(ctx, msg("one too many"));
  EXPECT_TRUE(err.Is(base::DeadlineExceeded())) << err.message();
  cancel();
  // Another conversation is not held up.
  gated->Open();
  ASSERT_TRUE(tr_->WaitForSends(1));
}

TEST(PromptFormTest, AttachmentsBecomeAtLines) {
  transport::InboundMessage m;
  m.Text = "compare";
  EXPECT_EQ(promptForm(m), "compare");
  m.Attachments = {{.URL = "/a.png"}, {.URL = "/b.pdf"}};
  EXPECT_EQ(promptForm(m), "@/a.png\n@/b.pdf\ncompare");
  m.UserID = "42";
  m.ChatID = "7";
  EXPECT_EQ(convKey(m), "42::7");
}

}  // namespace
}  // namespace parleyd::router
