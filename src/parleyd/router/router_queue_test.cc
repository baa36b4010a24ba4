// Many conversations and a small pool: turns wait for an agent in arrival
// order, are told once when the wait grows long, time out with the pool-full
// error, can be stopped while they wait; conversations beyond the workers wait
// for one the same way. Driven through the fake agent process.
#include <dirent.h>

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/platform.h"
#include "parleyd/router/router.h"
#include "testing/agent_fixture/agent_fixture.h"
#include "testing/recording_transport/recording_transport.h"
#include "testing/router_support/router_support.h"

namespace parleyd::router {
namespace {

using namespace std::chrono_literals;
using hostclient::local::testing_support::AgentTest;

const char* const kPoolFull =
    "error: acquire session: hostclient: pool full and no idle session to evict: all sessions in flight";

// Every prompt is answered "answer" only once a message is steered into it,
// so the test decides when each turn ends.
base::Json heldScript() {
  return base::Json{{"on",
                     {{"prompt",
                       base::Json::array({{{"op", "respond"}, {"success", true}},
                                          {{"op", "waitFor"}, {"command", "steer"}},
                                          {{"op", "text"}, {"delta", "answer"}},
                                          {{"op", "messageEnd"}},
                                          {{"op", "agentEnd"}}})}}}};
}

class RouterQueueTest : public AgentTest {
 protected:
  void start(int pool_size, std::chrono::nanoseconds queue_timeout = hostclient::kDefaultQueueTimeout) {
    transport::Capabilities caps;
    caps.SupportsReactions = true;
    tr_ = std::make_shared<fakes::ReactingTransport>(caps);
    pool_ = std::make_shared<hostclient::ProcessPool>(hostclient::local::New(options(heldScript())), pool_size);
    pool_->SetClock(clock_);
    pool_->SetQueueTimeout(queue_timeout);
    router_ = std::make_unique<Router>(tr_, command::NewRouter(), store_, pool_, dir);
  }
  void TearDown() override {
    if (router_) router_->Shutdown(0ms);
    if (pool_) (void)pool_->Shutdown(base::Background());
    AgentTest::TearDown();
  }
  // One conversation per user, each in a chat of its own, each resuming a
  // session file of its own.
  void send(const std::string& user, const std::string& text) {
    transport::InboundMessage m;
    m.Platform = "mock";
    m.ChatID = "chat-" + user;
    m.UserID = user;
    m.MessageID = "in-" + user + "-" + std::to_string(serial_++);
    m.Text = text;
    if (!seeded_.count(user)) {
      seeded_.insert(user);
      ASSERT_FALSE(store_->SetSession(base::Background(), state::SessionEntry{.UserID = user, .ChatID = m.ChatID,
                                                                           .SessionPath = dir + "/" + user + ".jsonl"}));
    }
    ASSERT_FALSE(router_->HandleInbound(base::Background(), m));
  }
  std::vector<std::string> textsOf(const std::string& user) {
    std::vector<std::string> out;
    for (const auto& c : tr_->Calls()) {
      if (c.Op == "send" && c.ChatID == "chat-" + user) out.push_back(c.Text);
    }
    return out;
  }
  std::vector<std::string> reactionsOf(const std::string& user) {
    std::vector<std::string> out;
    for (const auto& c : tr_->Calls()) {
      if ((c.Op == "react+" || c.Op == "react-") && c.ChatID == "chat-" + user) out.push_back(c.Op + " " + c.Text);
    }
    return out;
  }
  // The agent has received the prompt of this user's turn.
  bool prompted(const std::string& user) {
    for (const auto& line : received()) {
      if (line.find("\"prompt\"") != std::string::npos && line.find("q-" + user) != std::string::npos) return true;
    }
    return false;
  }
  int agentsStarted() {
    int n = 0;
    for (const auto& r : record()) n += r["kind"] == "start";
    return n;
  }
  bool waitingIs(int n) {
    return fakes::Eventually([&] { return pool_->Stats().Waiting == n; });
  }

  std::shared_ptr<base::FakeTime> clock_ = std::make_shared<base::FakeTime>();
  std::shared_ptr<fakes::ReactingTransport> tr_;
  std::shared_ptr<hostclient::ProcessPool> pool_;
  std::shared_ptr<state::MemoryStore> store_ = state::NewMemoryStore();
  std::unique_ptr<Router> router_;
  std::set<std::string> seeded_;
  int serial_ = 0;
};

TEST_F(RouterQueueTest, FiveConversationsOnTwoAgentsAreAllAnsweredAndTheWaitingOnesToldOnce) {
  start(2);
  const std::vector<std::string> users = {"u1", "u2", "u3", "u4", "u5"};
  for (const auto& u : users) send(u, "q-" + u);
  ASSERT_TRUE(waitingIs(3));
  ASSERT_TRUE(clock_->WaitForSleepers(3));
  clock_->Advance(3s);  // every waiter is past the notice threshold

  const std::string notice = QueuedText(2);
  EXPECT_EQ(notice, "排队中：当前有 2 个会话正在运行");
  ASSERT_TRUE(tr_->WaitFor([&](const std::vector<fakes::Call>& calls) {
    return std::count_if(calls.begin(), calls.end(), [&](const fakes::Call& c) { return c.Text == notice; }) == 3;
  }));

  // End the running turns one by one; each frees an agent for the next.
  std::set<std::string> released;
  while (released.size() < users.size()) {
    std::string next;
    ASSERT_TRUE(fakes::Eventually([&] {
      for (const auto& u : users) {
        if (!released.count(u) && prompted(u)) {
          next = u;
          return true;
        }
      }
      return false;
    })) << released.size() << " released";
    released.insert(next);
    send(next, "go");
  }
  ASSERT_TRUE(tr_->WaitFor([&](const std::vector<fakes::Call>& calls) {
    return std::count_if(calls.begin(), calls.end(), [](const fakes::Call& c) { return c.Text == "answer"; }) == 5;
  }));

  int told = 0;
  for (const auto& u : users) {
    SCOPED_TRACE(u);
    auto texts = textsOf(u);
    if (texts.size() == 2) {
      told++;
      EXPECT_EQ(texts[0], notice);
    } else {
      EXPECT_EQ(texts.size(), 1u);
    }
    // The wait shows 👀 (once, whoever set it) until the end replaces it.
    ASSERT_TRUE(fakes::Eventually([&] { return reactionsOf(u).size() >= 3; }));
    EXPECT_THAT(reactionsOf(u), ::testing::ElementsAre("react+ 👀", "react- 👀", "react+ ✅"));
    EXPECT_EQ(texts.back(), "answer");
  }
  EXPECT_EQ(told, 3);
  EXPECT_LE(pool_->Stats().Size, 2);
}

TEST_F(RouterQueueTest, WaitBeyondTheQueueTimeoutFailsWithThePoolFullError) {
  start(1, 1s);
  send("u1", "q-u1");
  ASSERT_TRUE(fakes::Eventually([&] { return prompted("u1"); }));
  send("u2", "q-u2");
  ASSERT_TRUE(waitingIs(1));
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  clock_->Advance(1s);
  ASSERT_TRUE(fakes::Eventually([&] { return !textsOf("u2").empty(); }));
  EXPECT_EQ(textsOf("u2"), std::vector<std::string>{kPoolFull});  // no notice: it never waited 2 s
  EXPECT_THAT(reactionsOf("u2"), ::testing::IsEmpty());

  send("u1", "go");
  ASSERT_TRUE(fakes::Eventually([&] { return textsOf("u1") == std::vector<std::string>{"answer"}; }));
  EXPECT_EQ(agentsStarted(), 1);
}

TEST_F(RouterQueueTest, StopCancelsAWaitingTurn) {
  start(1);
  send("u1", "q-u1");
  ASSERT_TRUE(fakes::Eventually([&] { return prompted("u1"); }));
  send("u2", "q-u2");
  ASSERT_TRUE(waitingIs(1));
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  clock_->Advance(3s);
  ASSERT_TRUE(fakes::Eventually([&] { return textsOf("u2").size() == 1; }));
  send("u2", "/stop");
  ASSERT_TRUE(fakes::Eventually([&] { return textsOf("u2").size() == 2; }));
  EXPECT_EQ(textsOf("u2"), (std::vector<std::string>{QueuedText(1), "已停止"}));
  EXPECT_THAT(reactionsOf("u2"), ::testing::ElementsAre("react+ 👀", "react- 👀", "react+ ❌"));
  EXPECT_EQ(pool_->Stats().Waiting, 0);

  // u2's next message waits again and is answered once u1's turn ends.
  send("u2", "q-u2 again");
  ASSERT_TRUE(waitingIs(1));
  send("u1", "go");
  ASSERT_TRUE(fakes::Eventually([&] { return prompted("u2"); }));
  send("u2", "go");
  ASSERT_TRUE(fakes::Eventually([&] { return textsOf("u2").size() == 3; }));
  EXPECT_EQ(textsOf("u2").back(), "answer");
  EXPECT_EQ(textsOf("u1"), std::vector<std::string>{"answer"});
  EXPECT_EQ(agentsStarted(), 2);
}

// The threads of this process (0 where the system does not list them).
int threadCount() {
  int n = 0;
#if PARLEY_HAVE_PROC_FS
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
#endif
  return n;
}

// Beyond the pool's size plus kExtraWorkers, conversations wait for a worker
// without a thread: they are told once as well, /stop drops them at once, and
// an idle conversation keeps no thread.
TEST_F(RouterQueueTest, ConversationsBeyondTheWorkersWaitWithoutAThread) {
#if !PARLEY_HAVE_PROC_FS
  GTEST_SKIP() << "needs the process file system to count this process's threads";
#endif
  // Process-wide helpers (timers, child reaping) start on first use.
  const int baseline = threadCount() + 3;
  start(1);
  const int n = 1 + kExtraWorkers + 2;  // one runs, kExtraWorkers wait in the pool, two for a worker
  std::vector<std::string> users;
  for (int i = 1; i <= n; i++) users.push_back("u" + std::to_string(i));
  send(users[0], "q-" + users[0]);
  ASSERT_TRUE(fakes::Eventually([&] { return prompted(users[0]); }));
  for (int i = 1; i < n; i++) send(users[i], "q-" + users[i]);
  ASSERT_TRUE(waitingIs(kExtraWorkers));
  // Pool waiters and the worker-waiting notifier sleep on the same clock.
  ASSERT_TRUE(clock_->WaitForSleepers(kExtraWorkers + 1));
  EXPECT_LE(threadCount(), baseline + 2 /*agent session*/ + 1 /*bridge*/ + (1 + kExtraWorkers) + 1 /*notifier*/);
  clock_->Advance(3s);
  ASSERT_TRUE(tr_->WaitFor([&](const std::vector<fakes::Call>& calls) {
    return std::count_if(calls.begin(), calls.end(), [](const fakes::Call& c) { return c.Text == QueuedText(1); }) ==
           n - 1;
  }));

  // The last conversation waits for a worker: /stop answers at once.
  send(users[n - 1], "/stop");
  ASSERT_TRUE(fakes::Eventually([&] { return textsOf(users[n - 1]).size() == 2; }));
  EXPECT_EQ(textsOf(users[n - 1]), (std::vector<std::string>{QueuedText(1), "已停止"}));
  EXPECT_THAT(reactionsOf(users[n - 1]), ::testing::ElementsAre("react+ 👀", "react- 👀", "react+ ❌"));

  std::set<std::string> released;
  while (released.size() + 1 < users.size()) {
    std::string next;
    ASSERT_TRUE(fakes::Eventually([&] {
      for (int i = 0; i + 1 < n; i++) {
        if (!released.count(users[i]) && prompted(users[i])) {
          next = users[i];
          return true;
        }
      }
      return false;
    })) << released.size() << " released";
    released.insert(next);
    send(next, "go");
  }
  for (int i = 0; i + 1 < n; i++) {
    SCOPED_TRACE(users[i]);
    ASSERT_TRUE(fakes::Eventually([&] { return !textsOf(users[i]).empty() && textsOf(users[i]).back() == "answer"; }));
    EXPECT_EQ(textsOf(users[i]).size(), i == 0 ? 1u : 2u);
    // 👀 once, whether set while waiting for a worker or for an agent.
    ASSERT_TRUE(fakes::Eventually([&] { return reactionsOf(users[i]).size() >= 3; }));
    EXPECT_THAT(reactionsOf(users[i]), ::testing::ElementsAre("react+ 👀", "react- 👀", "react+ ✅"));
  }
  EXPECT_FALSE(prompted(users[n - 1]));
  // Everything idle: no worker, no notifier, no agent thread beyond the
  // pool's one idle session.
  EXPECT_TRUE(fakes::Eventually([&] { return threadCount() <= baseline + 2; })) << threadCount() << " vs " << baseline;
}

}  // namespace
}  // namespace parleyd::router
