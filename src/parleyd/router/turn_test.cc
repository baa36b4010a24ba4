#include "parleyd/router/turn.h"

#include <atomic>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parleyd/command/command.h"
#include "parleyd/router/router.h"
#include "testing/recording_transport/recording_transport.h"
#include "testing/router_support/router_support.h"

namespace parleyd::router {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using namespace std::chrono_literals;
using fakes::ScriptedSession;
using hostclient::Command;
using hostclient::Response;
using namespace testing_support;

// Holds the transport's first send of a given text until the test opens it.
class SendGate {
 public:
  explicit SendGate(std::string text) : text_(std::move(text)) {}
  fakes::RecordingTransport::Failer Failer() {
    return [this](const fakes::Call& c) {
      if (c.Op == "send" && c.Text == text_) {
        std::unique_lock<std::mutex> lock(mu_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
      }
      return base::Error();
    };
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  const std::string text_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

class LateSteerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/turn_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (router_) router_->Shutdown(0ms);
    if (pool_) (void)pool_->Shutdown(base::Background());
    fs::remove_all(dir_);
  }
  void start(bool close_on_idle) {
    pool_ = std::make_shared<hostclient::ProcessPool>(client_, 1);
    pool_->SetCloseOnIdle(close_on_idle);
    router_ = std::make_unique<Router>(tr_, command::NewRouter(), state::NewMemoryStore(), pool_, dir_);
  }
  void send(const std::string& text, const std::string& id) {
    transport::InboundMessage m;
    m.ChatID = "c1";
    m.UserID = "u1";
    m.MessageID = id;
    m.Text = text;
    ASSERT_FALSE(router_->HandleInbound(base::Background(), m));
  }

  std::string dir_;
  std::shared_ptr<fakes::ReactingTransport> tr_ = std::make_shared<fakes::ReactingTransport>(
      transport::Capabilities{.SupportsThreads = true, .SupportsReactions = true});
  std::shared_ptr<fakes::ScriptedClient> client_ = std::make_shared<fakes::ScriptedClient>(nullptr);
  std::shared_ptr<hostclient::ProcessPool> pool_;
  std::unique_ptr<Router> router_;
};

// The agent ends its turn ("A") while the chat server is slow, and only then
// reads the steered message, which it answers in a turn of its own ("B"). Both
// answers reach the chat in that turn, and the next message's turn shows only
// its own answer: with a pooled session no event of the late turn is left in
// the queue.
TEST_F(LateSteerTest, SteerTakenAfterAgentEndIsBridgedInTheSameTurn) {
  for (bool closeOnIdle : {false, true}) {
    SCOPED_TRACE(closeOnIdle ? "host pool" : "pooled session");
    tr_->Clear();
    SendGate gate("A");
    tr_->SetFailer(gate.Failer());
    int prompts = 0;
    std::atomic<bool> steered = false;
    client_->SetScript([&](ScriptedSession& s, const Command& c) -> base::Result<Response> {
      if (c.Type != "prompt") return fakes::OkResponse(c);
      if (isSteer(c)) {
        s.Emit(fakes::AgentEnd());  // turn 1 ended before the agent read the steer
        s.EmitAfterResponse(fakes::TextDelta("B"));  // so it answers in a turn of its own
        s.EmitAfterResponse(fakes::AgentEnd());
        steered = true;
        return fakes::OkResponse(c);
      }
      if (++prompts == 1) {
        s.Emit(fakes::TextDelta("A"));
        s.Emit(fakes::MessageEnd());  // "A" goes out now; the turn is still running
      } else {
        s.Emit(fakes::TextDelta("C: " + messageOf(c)));
        s.Emit(fakes::AgentEnd());
      }
      return fakes::OkResponse(c);
    });
    start(closeOnIdle);
    send("first", "in1");
    ASSERT_TRUE(gate.WaitEntered());  // "A" is on its way to the slow chat server
    send("second", "in2");
    ASSERT_TRUE(fakes::Eventually([&] { return steered.load(); }));
    gate.Open();
    ASSERT_TRUE(tr_->WaitFor([](const std::vector<fakes::Call>& calls) {
      int done = 0;
      for (const auto& c : calls) done += c.Op == "react+" && c.Text == "✅";
      return done == 2;
    }));
    send("third", "in3");
    ASSERT_TRUE(tr_->WaitForSends(3));
    ASSERT_TRUE(tr_->WaitFor([](const std::vector<fakes::Call>& calls) {
      int done = 0;
      for (const auto& c : calls) done += c.Op == "react+" && c.Text == "✅";
      return done == 3;
    }));
    EXPECT_EQ(tr_->SentTexts(), (std::vector<std::string>{"A", "B", "C: third"}));
    // The late answer is anchored to the message it answers, and each message
    // gets its own status reaction.
    std::vector<std::string> anchorsAndReactions;
    for (const auto& c : tr_->Calls()) {
      if (c.Op == "send") anchorsAndReactions.push_back("send ^" + c.ReplyToID);
      if (c.Op == "react+") anchorsAndReactions.push_back(c.MessageID + " " + c.Text);
    }
    EXPECT_THAT(anchorsAndReactions, ElementsAre("in1 👀", "send ^in1", "in1 ✅", "in2 👀", "send ^in2", "in2 ✅",
                                                 "in3 👀", "send ^in3", "in3 ✅"));
    router_->Shutdown();
    (void)pool_->Shutdown(base::Background());
    router_.reset();
    client_ = std::make_shared<fakes::ScriptedClient>(nullptr);
  }
}

// A steer the agent takes into its running turn does not extend the turn.
TEST_F(LateSteerTest, SteerTakenInsideTheTurnEndsWithIt) {
  SendGate gate("A");
  tr_->SetFailer(gate.Failer());
  std::atomic<bool> steered = false;
  client_->SetScript([&](ScriptedSession& s, const Command& c) -> base::Result<Response> {
    if (isSteer(c)) {
      // Taken into the running turn, which then goes on and ends.
      s.EmitAfterResponse(fakes::TextDelta("B"));
      s.EmitAfterResponse(fakes::AgentEnd());
      steered = true;
    } else if (c.Type == "prompt") {
      s.Emit(fakes::TextDelta(messageOf(c) == "first" ? "A" : "N"));
      s.Emit(fakes::MessageEnd());
      if (messageOf(c) != "first") s.Emit(fakes::AgentEnd());
    }
    return fakes::OkResponse(c);
  });
  start(false);
  send("first", "in1");
  ASSERT_TRUE(gate.WaitEntered());
  send("second", "in2");
  ASSERT_TRUE(fakes::Eventually([&] { return steered.load(); }));
  gate.Open();
  ASSERT_TRUE(tr_->WaitForSends(2));
  send("next", "in3");
  ASSERT_TRUE(tr_->WaitForSends(3));
  EXPECT_EQ(tr_->SentTexts(), (std::vector<std::string>{"A", "B", "N"}));
}

}  // namespace
}  // namespace parleyd::router
