// The conversation core (router, commands, bridge, pool) driving the ACP test
// agent: what a chat sees of sessions, /new, /stop and permission requests.
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "parleyd/command/command.h"
#include "parleyd/hostclient/acp/acp.h"
#include "parleyd/hostclient/pool.h"
#include "parleyd/router/router.h"
#include "parleyd/state/state.h"
#include "testing/acp_support/acp_support.h"
#include "testing/recording_transport/recording_transport.h"

namespace parleyd::hostclient::acp {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

class AcpChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testing_acp::Unavailable(); !why.empty()) GTEST_SKIP() << "ACP tests skipped: " << why;
    char tmpl[] = "/tmp/acp_chat_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/state");
    fs::create_directories(dir_ + "/conversation");
  }
  void TearDown() override {
    if (router_) router_->Shutdown(0ms);
    if (pool_) (void)pool_->Shutdown(base::Background());
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // The standalone configuration: processes stay between turns.
  void start(int pool_size = 4, bool close_on_idle = false) {
    Options o = testing_acp::AgentOptions({"--state", dir_ + "/state"});
    o.FsRoot = dir_ + "/conversation";
    pool_ = std::make_shared<ProcessPool>(New(o), pool_size);
    pool_->SetCloseOnIdle(close_on_idle);
    router_ = router::New(tr_, command::NewRouter(), store_, pool_, dir_ + "/conversation");
  }
  void restart() {
    router_->Shutdown();
    (void)pool_->Shutdown(base::Background());
    start();
  }
  void send(const std::string& chat, const std::string& text, const std::string& id = "") {
    transport::InboundMessage m;
    m.ChatID = chat;
    m.UserID = "u1";
    m.MessageID = id.empty() ? "in" + std::to_string(++serial_) : id;
    m.Text = text;
    ASSERT_FALSE(router_->HandleInbound(base::Background(), m));
  }
  // Waits until the turn of message `id` has ended (its final reaction).
  bool waitEnded(const std::string& id) {
    return tr_->WaitFor(
        [&](const std::vector<fakes::Call>& calls) {
          for (const auto& c : calls) {
            if (c.Op == "react+" && c.MessageID == id && (c.Text == "✅" || c.Text == "❌")) return true;
          }
          return false;
        },
        std::chrono::seconds(60));
  }
  // A message that starts an agent turn; returns once the turn has ended, so
  // the next message is not steered into it.
  void sendTurn(const std::string& chat, const std::string& text) {
    std::string id = "in" + std::to_string(++serial_);
    send(chat, text, id);
    ASSERT_TRUE(waitEnded(id)) << text << "\n" << ::testing::PrintToString(tr_->Strings()) << "\n" << events();
  }
  // The text of the first sent or edited message (after `from` calls) that
  // satisfies pred, waited for up to `timeout`.
  std::string waitText(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout = 20s,
                       size_t from = 0) {
    std::string found;
    tr_->WaitFor(
        [&](const std::vector<fakes::Call>& calls) {
          for (size_t i = from; i < calls.size(); i++) {
            const auto& c = calls[i];
            if ((c.Op == "send" || c.Op == "edit") && pred(c.Text)) {
              found = c.Text;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }
  std::string waitPrefix(const std::string& prefix, std::chrono::milliseconds timeout = 20s) {
    return waitText([&](const std::string& t) { return t.rfind(prefix, 0) == 0; }, timeout, mark_);
  }
  void markNow() { mark_ = tr_->Calls().size(); }
  std::string sessionOf(const std::string& chat) {
    auto e = store_->GetSession(base::Background(), "u1", chat);
    return e.ok() && e->has_value() ? (*e)->SessionPath : "";
  }
  std::string events() {
    auto d = base::ReadFile(dir_ + "/state/events.log");
    return d.ok() ? *d : "";
  }
  // The buttons of the permission message.
  std::string permissionButtons() {
    for (const auto& c : tr_->Calls()) {
      if (c.Op == "send" && c.Text.rfind("智能体请求权限", 0) == 0) return c.Buttons;
    }
    return "";
  }

  std::string dir_;
  std::shared_ptr<fakes::ReactingTransport> tr_ = std::make_shared<fakes::ReactingTransport>(
      transport::Capabilities{.SupportsButtons = true, .SupportsReactions = true});
  std::shared_ptr<state::MemoryStore> store_ = state::NewMemoryStore();
  std::shared_ptr<ProcessPool> pool_;
  std::unique_ptr<router::Router> router_;
  int serial_ = 0;
  size_t mark_ = 0;
};

TEST_F(AcpChatTest, EachChatHasItsSessionWhichIsReusedRenewedAndResumed) {
  start();
  sendTurn("chatA", "whoami");
  std::string a1 = waitPrefix("session=");
  ASSERT_THAT(a1, HasSubstr("history=0"));
  const std::string idA = sessionOf("chatA");
  EXPECT_THAT(a1, StartsWith("session=" + idA + " "));
  const std::string pidA = a1.substr(a1.find("pid="), a1.find(" history") - a1.find("pid="));

  markNow();
  sendTurn("chatB", "whoami");
  std::string b1 = waitPrefix("session=");
  const std::string idB = sessionOf("chatB");
  EXPECT_NE(idA, idB);  // two chats, two sessions, two processes
  EXPECT_THAT(b1, ::testing::Not(HasSubstr(pidA + " ")));

  markNow();
  sendTurn("chatA", "whoami");  // the same process and session
  EXPECT_EQ(waitPrefix("session="), "session=" + idA + " " + pidA + " history=1");

  markNow();
  send("chatA", "/whoami");
  EXPECT_THAT(waitPrefix("**当前状态**"), HasSubstr("- **会话**：`" + idA + "`"));

  markNow();
  send("chatA", "/new");
  ASSERT_FALSE(waitPrefix("已开启新会话").empty());
  markNow();
  sendTurn("chatA", "whoami");
  std::string a2 = waitPrefix("session=");
  EXPECT_THAT(a2, HasSubstr("history=0"));
  const std::string idA2 = sessionOf("chatA");
  EXPECT_NE(idA2, idA);

  // After a restart the stored session is loaded into a new process; what it
  // replays is not sent to the chat.
  restart();
  markNow();
  sendTurn("chatA", "whoami");
  std::string a3 = waitPrefix("session=");
  EXPECT_THAT(a3, StartsWith("session=" + idA2 + " "));
  EXPECT_THAT(a3, HasSubstr("history=1"));
  EXPECT_THAT(events(), HasSubstr("load " + idA2));
  for (const auto& t : tr_->SentTexts()) EXPECT_THAT(t, ::testing::Not(HasSubstr("replayed")));
}

TEST_F(AcpChatTest, StreamingThoughtsAndToolsReachTheChat) {
  start();
  sendTurn("c", "think");
  ASSERT_FALSE(waitPrefix("done thinking").empty());
  EXPECT_THAT(tr_->SentTexts(), ::testing::Contains("思考：\npondering the question"));
  markNow();
  sendTurn("c", "tool");
  ASSERT_FALSE(waitPrefix("tool done").empty());
  auto sent = tr_->SentTexts();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "调用工具：`Read notes.txt`"), 1);
}

TEST_F(AcpChatTest, PermissionIsAnsweredByButtonOrByNumber) {
  start();
  struct Case {
    std::string name;
    bool button;
    std::string answer;  // option number
    std::string want;
  } cases[] = {
      {"button", true, "2", "outcome=selected:allow-always"},
      {"number", false, "3", "outcome=selected:reject"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    markNow();
    const std::string askID = "in" + std::to_string(++serial_);
    send("c", "permission", askID);
    std::string asked = waitPrefix("智能体请求权限");
    if (asked.empty()) {
      for (auto& c : tr_->Strings()) ADD_FAILURE() << c;
    }
    ASSERT_EQ(asked, "智能体请求权限：Delete build/\n1. Allow once\n2. Always allow\n3. Reject\n回复序号选择（或点按钮），发送 /stop 取消。");
    std::string buttons = permissionButtons();
    ASSERT_THAT(buttons, HasSubstr("Always allow=/permit "));
    std::string text = tc.answer;
    if (tc.button) {
      size_t at = buttons.find("Always allow=") + std::string("Always allow=").size();
      text = buttons.substr(at, buttons.find_first_of("|]", at) - at);
    }
    send("c", text);
    std::string outcome = waitPrefix("outcome=");
    EXPECT_EQ(outcome, tc.want) << buttons << " / " << text;
    ASSERT_TRUE(waitEnded(askID));
    // A later press of the old button is only answered.
    if (tc.button) {
      markNow();
      send("c", text);
      EXPECT_EQ(waitPrefix("该权限请求已结束"), command::kPermitStale);
    }
    tr_->Clear();
    mark_ = 0;
  }
}

TEST_F(AcpChatTest, StopCancelsTheTurnAndAPendingPermissionWithinTwoSeconds) {
  for (const char* prompt : {"slow", "permission"}) {
    SCOPED_TRACE(prompt);
    tr_->Clear();
    mark_ = 0;
    start();
    send("c", prompt);
    ASSERT_FALSE(waitPrefix(std::string(prompt) == "slow" ? "调用工具：`Wait for cancel`" : "智能体请求权限").empty());
    markNow();
    send("c", "/stop");
    EXPECT_EQ(waitPrefix("已停止", 2s), "已停止");
    EXPECT_TRUE(fakes::Eventually([&] { return events().find("cancel " + sessionOf("c")) != std::string::npos; }, 5s));
    // The next message resumes the session in a new process.
    markNow();
    send("c", "whoami");
    EXPECT_THAT(waitPrefix("session="), StartsWith("session=" + sessionOf("c") + " "));
    router_->Shutdown();
    (void)pool_->Shutdown(base::Background());
  }
  EXPECT_THAT(events(), HasSubstr("permission cancelled"));
}

TEST_F(AcpChatTest, AnAgentThatDiesIsReportedAndReplacedOnTheSameSession) {
  start();
  sendTurn("c", "whoami");
  ASSERT_FALSE(waitPrefix("session=").empty());
  const std::string id = sessionOf("c");
  markNow();
  sendTurn("c", "crash");
  EXPECT_EQ(waitPrefix("error:"), "error: bridge: agent event stream closed before agent_end");
  markNow();
  send("c", "whoami");
  std::string again = waitPrefix("session=");
  EXPECT_THAT(again, StartsWith("session=" + id + " "));
  EXPECT_THAT(again, HasSubstr("history=1"));  // the crashed turn was not kept
}

}  // namespace
}  // namespace parleyd::hostclient::acp
