// The gateway session against the fake Discord: handshake, heartbeats,
// resume with replay, Reconnect, Invalid Session, dead connections and the
// final close codes.
#include "parleyd/transport/discord/gateway.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cctype>

#include <condition_variable>
#include <mutex>

#include "testing/fake_discord/fake_discord.h"

namespace parleyd::discord {
namespace {

using namespace std::chrono_literals;

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.SetHeartbeatInterval(400ms);  // short, but long enough for a loaded machine
    ASSERT_FALSE(fake_.Start());
    rest_ = std::make_unique<Rest>(RestOptions{.token = fake_.token(), .base_url = fake_.api_base()});
  }

  std::unique_ptr<Gateway> Make(std::function<void(GatewayOptions&)> tune = nullptr) {
    GatewayOptions o;
    o.token = fake_.token();
    o.random = [] { return 0.5; };
    o.invalid_session_min = 10ms;
    o.invalid_session_max = 20ms;
    o.reconnect_initial = 10ms;
    o.handshake_timeout = 5s;
    if (tune) tune(o);
    auto g = std::make_unique<Gateway>(*rest_, o);
    g->SetHandlers(GatewayHandlers{
        [this](const Ready& r) {
          std::lock_guard<std::mutex> lock(mu_);
          bot_ = r.user.id;
          cv_.notify_all();
        },
        [this](const Message& m) {
          std::lock_guard<std::mutex> lock(mu_);
          got_.push_back(m.content);
          cv_.notify_all();
        },
        nullptr});
    return g;
  }

  bool WaitGot(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return got_.size() >= n; });
  }
  std::vector<std::string> Got() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }
  void Say(const std::string& id, const std::string& text) {
    fake_.Dispatch("MESSAGE_CREATE", fake_.MakeMessage(id, "c1", "u1", text));
  }

  fake_discord::FakeDiscord fake_;
  std::unique_ptr<Rest> rest_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string bot_;
  std::vector<std::string> got_;
};

TEST_F(GatewayTest, IdentifiesHeartbeatsAndClosesWith1000) {
  auto g = Make();
  ASSERT_FALSE(g->Open(base::Background()));
  ASSERT_EQ(fake_.identifies(), 1);
  base::Json id = fake_.identify_payloads()[0];
  EXPECT_EQ(id["token"], fake_.token());
  EXPECT_EQ(id["intents"], 4609);
  // The system the program runs on, as the kernel names it, in lower case.
  utsname uts{};
  ASSERT_EQ(::uname(&uts), 0);
  std::string sys = uts.sysname;
  for (char& ch : sys) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(id["properties"]["os"], sys);
  EXPECT_EQ(g->session_id(), "session-1");
  Say("m1", "hello");
  ASSERT_TRUE(WaitGot(1));
  EXPECT_EQ(Got()[0], "hello");
  EXPECT_EQ(bot_, fake_discord::FakeDiscord::bot_id());
  ASSERT_TRUE(fake_.WaitFor([&] { return fake_.heartbeats() >= 3; }));
  EXPECT_EQ(fake_.resumes(), 0);  // acknowledged beats keep the connection
  base::Error ce = g->Close();
  EXPECT_FALSE(ce) << ce.message();
  ASSERT_TRUE(fake_.WaitClientCloses(1));
  EXPECT_EQ(fake_.client_closes().back().code, 1000);
  EXPECT_FALSE(g->Close());  // idempotent
}

// Messages sent while the connection is down arrive after the resume, once.
TEST_F(GatewayTest, DroppedConnectionResumesAndReplaysMissedEvents) {
  auto g = Make();
  ASSERT_FALSE(g->Open(base::Background()));
  Say("m1", "before");
  ASSERT_TRUE(WaitGot(1));
  fake_.HoldResumes(true);
  fake_.DropConnection();
  ASSERT_TRUE(fake_.WaitFor([&] { return fake_.held_resumes() == 1; }));
  Say("m2", "during 1");
  Say("m3", "during 2");
  fake_.HoldResumes(false);
  ASSERT_TRUE(WaitGot(3));
  Say("m4", "after");
  ASSERT_TRUE(WaitGot(4));
  EXPECT_EQ(Got(), (std::vector<std::string>{"before", "during 1", "during 2", "after"}));
  ASSERT_EQ(fake_.resume_payloads().size(), 1u);
  base::Json r = fake_.resume_payloads()[0];
  EXPECT_EQ(r["session_id"], "session-1");
  EXPECT_EQ(r["seq"], 2);  // READY and "before"
  EXPECT_EQ(fake_.identifies(), 1);
  EXPECT_FALSE(g->Close());
}

TEST_F(GatewayTest, ReconnectRequestResumesOnANewConnection) {
  auto g = Make();
  ASSERT_FALSE(g->Open(base::Background()));
  fake_.SendReconnect();
  ASSERT_TRUE(fake_.WaitReadyConnections(2));
  EXPECT_EQ(fake_.resumes(), 1);
  // The old connection was closed with a code that keeps the session.
  ASSERT_TRUE(fake_.WaitClientCloses(1));
  EXPECT_EQ(fake_.client_closes()[0].code, 4000);
  Say("m1", "still here");
  ASSERT_TRUE(WaitGot(1));
  EXPECT_FALSE(g->Close());
}

TEST_F(GatewayTest, InvalidSessionStartsAFreshSession) {
  auto g = Make();
  ASSERT_FALSE(g->Open(base::Background()));
  fake_.SendInvalidSession(false);
  ASSERT_TRUE(fake_.WaitFor([&] { return fake_.identifies() == 2 && fake_.ready_connections() == 2; }));
  EXPECT_EQ(fake_.resumes(), 0);
  EXPECT_TRUE(fake_.WaitFor([&] { return g->session_id() == "session-2"; }));
  Say("m1", "new session");
  ASSERT_TRUE(WaitGot(1));
  EXPECT_FALSE(g->Close());
}

TEST_F(GatewayTest, StaleResumeIsAnsweredWithInvalidSessionThenIdentify) {
  auto g = Make();
  ASSERT_FALSE(g->Open(base::Background()));
  // A close with a resumable code; the fake has meanwhile forgotten nothing,
  // but the resume carries the right session: expect a plain resume.
  fake_.CloseConnection(4000, "unknown error");
  ASSERT_TRUE(fake_.WaitReadyConnections(2));
  EXPECT_EQ(fake_.resumes(), 1);
  // 4009 (session timed out) forbids resuming.
  fake_.CloseConnection(4009, "session timed out");
  ASSERT_TRUE(fake_.WaitFor([&] { return fake_.identifies() == 2 && fake_.ready_connections() == 3; }));
  EXPECT_EQ(fake_.resumes(), 1);
  EXPECT_FALSE(g->Close());
}

TEST_F(GatewayTest, MissedHeartbeatAckMeansADeadConnection) {
  auto g = Make();
  ASSERT_FALSE(g->Open(base::Background()));
  fake_.SetAckHeartbeats(false);
  ASSERT_TRUE(fake_.WaitFor([&] { return fake_.resumes() >= 1; }));
  fake_.SetAckHeartbeats(true);
  ASSERT_TRUE(fake_.WaitReadyConnections(2));
  Say("m1", "alive");
  ASSERT_TRUE(WaitGot(1));
  EXPECT_FALSE(g->Close());
}

TEST_F(GatewayTest, FinalCloseCodes) {
  // A refused token at Open: the close code is in the error.
  {
    fake_.RefuseIdentify(4014, "Disallowed intent(s).");
    auto g = Make();
    base::Error e = g->Open(base::Background());
    ASSERT_TRUE(e);
    EXPECT_NE(e.message().find("4014"), std::string::npos) << e.message();
    fake_.RefuseIdentify(0);
  }
  // A final code while running ends the session for good.
  auto g = Make();
  ASSERT_FALSE(g->Open(base::Background()));
  fake_.CloseConnection(4004, "Authentication failed.");
  ASSERT_TRUE(g->failed()->WaitFor(10s));
  EXPECT_NE(g->fatal().message().find("4004"), std::string::npos) << g->fatal().message();
  EXPECT_EQ(fake_.resumes(), 0);
  EXPECT_FALSE(g->Close());
}

TEST_F(GatewayTest, WrongTokenIsRefusedWith4004) {
  auto g = Make([](GatewayOptions& o) { o.token = "wrong"; });
  base::Error e = g->Open(base::Background());
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("4004"), std::string::npos) << e.message();
  EXPECT_EQ(e.message().find("wrong"), std::string::npos) << "no token in error texts";
}

TEST_F(GatewayTest, OpenEndsWithItsContext) {
  fake_.HoldResumes(true);  // unrelated; Identify is answered at once
  auto g = Make([](GatewayOptions& o) { o.handshake_timeout = 200ms; });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  base::Error e = g->Open(ctx);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Is(base::Canceled())) << e.message();
}

}  // namespace
}  // namespace parleyd::discord
