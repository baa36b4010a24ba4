// End-to-end tests of pairing through the real `parleyd host` on Telegram,
// Signal and WeChat (against their fakes, with the fake agent): a stranger
// gets exactly one code and never reaches the agent, `parleyd pairing
// approve` lets the next message through on the running gateway without
// replaying older ones, `revoke` shuts the sender out again, allowAll admits
// everybody, the owners pass without pairing, and four strangers get three
// codes. The pairing store lives in a scratch HOME.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/process.h"
#include "parleyd/transport/signal/rpc.h"
#include "parleyd/transport/wechat/state.h"
#include "testing/fake_ilink/fake_ilink.h"
#include "testing/fake_telegram/fake_telegram.h"
#include "testing/fake_telegram/transport_fixture.h"
#include "testing/host_harness/host_process.h"

namespace parleyd::host {
namespace {

using base::Json;
using parleyd::hosttest::HostProcess;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

const std::string kFakeAgent = std::string(PARLEY_BIN_DIR) + "/fake-agent";
const std::string kFakeCLI = std::string(PARLEY_BIN_DIR) + "/fake-signal-cli";
const std::string kParleyd = std::string(PARLEY_BIN_DIR) + "/parleyd";

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The code in a pairing reply ("" when the text is not one).
std::string CodeIn(const std::string& text) {
  static const std::regex re("配对码：([A-Z2-9]{8})\n请让这台电脑的主人运行：parleyd pairing approve ([A-Z2-9]{8})$");
  std::smatch m;
  if (!std::regex_search(text, m, re) || m[1] != m[2]) return "";
  return m[1];
}

struct CommandResult {
  int code = -1;
  std::string out, err;
};

class HostPairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kFakeAgent)) GTEST_SKIP() << "fake-agent not built";
    dir_ = ::testing::TempDir() + "host-pairing-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_ + "/home");
    record_ = dir_ + "/agent.jsonl";
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string Home() const { return dir_ + "/home"; }
  std::string StorePath() const { return Home() + "/.orlix/parleyd/pairing.json"; }

  // Starts `parleyd host` in the scratch HOME with one channel object.
  void StartHost(const std::string& channel_member) {
    Json script = {{"record", record_},
                   {"on",
                    {{"prompt",
                      {{{"op", "respond"}, {"success", true}},
                       {{"op", "text"}, {"delta", "echo: $MESSAGE"}},
                       {{"op", "messageEnd"}, {"text", "echo: $MESSAGE"}},
                       {{"op", "agentEnd"}}}}}}};
    ASSERT_TRUE(p_.Start(kParleyd, {{"FAKE_AGENT_SCRIPT_JSON", script.dump()}, {"HOME", Home()}}));
    ASSERT_TRUE(p_.Send(p_.Init(channel_member + R"(,"codingAgent":{"bin":)" + Json(kFakeAgent).dump() + "}")));
    ASSERT_FALSE(p_.WaitEvent("log:info:parleyd host ready").is_null()) << p_.Stderr();
  }

  // `parleyd pairing ARGS...` in the same HOME.
  CommandResult Pairing(std::vector<std::string> args) {
    base::SpawnOptions o;
    o.program = kParleyd;
    o.args = {"pairing"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env_overrides = {{"HOME", Home()}};
    o.env_remove = {"PARLEYD_STATE"};
    CommandResult r;
    auto p = base::Process::Spawn(o);
    if (!p.ok()) {
      ADD_FAILURE() << p.error().message();
      return r;
    }
    auto drain = [](int fd) {
      std::string s;
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
          s.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          return s;
        }
      }
    };
    (*p)->CloseStdin();
    std::string err;
    std::thread t([&] { err = drain((*p)->stderr_fd()); });
    r.out = drain((*p)->stdout_fd());
    t.join();
    r.err = err;
    auto st = (*p)->Wait(base::Background());
    r.code = st.ok() ? st->code : -1;
    return r;
  }

  // Waits until the agent's record holds text (the agent saw the message).
  bool AgentSaw(const std::string& text) {
    for (int i = 0; i < 2000; i++) {
      if (Slurp(record_).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void Shutdown() {
    ASSERT_TRUE(p_.Send(R"({"type":"shutdown"})"));
    EXPECT_EQ(p_.Wait().code, 0);
  }

  std::string dir_, record_;
  HostProcess p_;
};

// ---- Telegram ------------------------------------------------------------------

class HostPairingTelegramTest : public HostPairingTest {
 protected:
  void SetUp() override {
    HostPairingTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_FALSE(tg_.Start());
    tg_.SetLongPollCap(std::chrono::milliseconds(200));
  }
  std::string Member(const std::string& extra = "") {
    return R"("telegram":{"botToken":)" + Json(tg_.token()).dump() + R"(,"baseUrl":)" + Json(tg_.base_url()).dump() +
           extra + "}";
  }
  // Pushes a private message and waits until the gateway has handled it (a
  // later poll confirmed it).
  void Say(int64_t user, const std::string& text) {
    const int64_t id = tg_.PushUpdate(fake_telegram::PrivateText(user, ++msg_id_, text));
    for (int i = 0; i < 200 && tg_.confirmed_offset() <= id; i++) {
      tg_.WaitForCalls("getUpdates", tg_.Calls("getUpdates").size() + 1, std::chrono::milliseconds(100));
    }
    ASSERT_GT(tg_.confirmed_offset(), id);
  }
  // The codes sent to a chat.
  std::vector<std::string> CodesTo(int64_t chat) {
    std::vector<std::string> out;
    for (const auto& c : tg_.Calls("sendMessage")) {
      if (c.params.value("chat_id", Json()).dump() != std::to_string(chat) &&
          c.params.value("chat_id", Json()).dump() != "\"" + std::to_string(chat) + "\"") {
        continue;
      }
      std::string code = CodeIn(c.params.value("text", ""));
      if (!code.empty()) out.push_back(code);
    }
    return out;
  }

  fake_telegram::FakeTelegram tg_;
  int64_t msg_id_ = 0;
};

TEST_F(HostPairingTelegramTest, StrangerPairsIsApprovedWhileRunningAndRevoked) {
  StartHost(Member());
  Say(42, "first from a stranger");
  Say(42, "second from a stranger");
  std::vector<std::string> codes = CodesTo(42);
  ASSERT_EQ(codes.size(), 1u) << "exactly one code reply";
  const std::string code = codes[0];
  Json requested = p_.WaitEvent("log:warn:pairing requested");
  ASSERT_FALSE(requested.is_null());
  EXPECT_EQ(requested["fields"], (Json{{"channel", "telegram"}, {"chatId", "42"}, {"code", code}, {"userId", "42"}}));
  EXPECT_THAT(Slurp(record_), Not(HasSubstr("stranger")));

  // The owner lists and approves; the running gateway lets the next message in.
  CommandResult list = Pairing({"list"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr(code));
  EXPECT_THAT(list.out, HasSubstr("telegram"));
  CommandResult bad = Pairing({"approve", "ZZZZZZZZ"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_THAT(bad.err, HasSubstr("ZZZZZZZZ"));
  CommandResult ok = Pairing({"approve", code});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "approved telegram 42\n");
  struct ::stat st {};
  ASSERT_EQ(::stat(StorePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Say(42, "now approved");
  ASSERT_TRUE(AgentSaw("now approved"));
  // Nothing from before the approval was kept or replayed.
  EXPECT_THAT(Slurp(record_), Not(HasSubstr("stranger")));

  CommandResult revoked = Pairing({"revoke", "telegram", "42"});
  EXPECT_EQ(revoked.code, 0) << revoked.err;
  EXPECT_EQ(Pairing({"revoke", "telegram", "42"}).code, 1);
  Say(42, "after revoke");
  Say(7, "barrier from another stranger");
  EXPECT_THAT(Slurp(record_), Not(HasSubstr("after revoke")));
  EXPECT_EQ(CodesTo(42).size(), 2u) << "a revoked sender may ask again: one new code";
  Shutdown();
}

TEST_F(HostPairingTelegramTest, FourStrangersGetThreeCodesAndAllowAllOpensTheDoor) {
  StartHost(Member());
  for (int64_t u : {1, 2, 3, 4}) Say(u, "hi from " + std::to_string(u));
  EXPECT_EQ(CodesTo(1).size() + CodesTo(2).size() + CodesTo(3).size(), 3u);
  EXPECT_TRUE(CodesTo(4).empty());
  EXPECT_FALSE(p_.WaitEvent("log:warn:pairing request limit reached").is_null());
  EXPECT_THAT(Slurp(record_), Not(HasSubstr("hi from")));

  // allowAll: everybody, at once, without codes.
  ASSERT_TRUE(p_.Send(R"({"type":"config_update",)" + Member(R"(,"allowAll":true)") + "}"));
  ASSERT_FALSE(p_.WaitEvent("status:online", 2).is_null());
  Say(4, "open door");
  EXPECT_TRUE(AgentSaw("open door"));
  EXPECT_TRUE(CodesTo(4).empty());
  Shutdown();
}

// ---- Signal ----------------------------------------------------------------------

class HostPairingSignalTest : public HostPairingTest {
 protected:
  static constexpr const char* kOwner = "+15550009999";
  void SetUp() override {
    HostPairingTest::SetUp();
    if (IsSkipped()) return;
    if (!fs::exists(kFakeCLI)) GTEST_SKIP() << "fake-signal-cli not built";
    fs::create_directories(dir_ + "/cfg");
    std::ofstream(dir_ + "/cfg/accounts") << kOwner << "\n";
  }
  void StartSignal() {
    Json signal = {{"cliPath", kFakeCLI}, {"configDir", dir_ + "/cfg"}};
    StartHost(R"("signal":)" + signal.dump());
    Json ready = p_.WaitEvent("log:info:signal-cli daemon ready");
    ASSERT_FALSE(ready.is_null()) << p_.Stderr();
    socket_ = ready["fields"]["socket"].get<std::string>();
    ASSERT_FALSE(p_.WaitEvent("status:online").is_null());
  }
  // A control call to the fake daemon over its socket (null on failure).
  Json Control(const std::string& method, const Json& params) {
    base::OJson p = base::OJson::parse(params.dump());
    auto r = signalcli::socketCall(base::Background(), socket_, ids_, "test", method, p, std::chrono::seconds(10));
    return r.ok() ? *r : Json();
  }
  void Push(const std::string& from, int64_t ts, const std::string& text, const std::string& group = "") {
    Json env = {{"sourceNumber", from}, {"timestamp", ts}, {"dataMessage", {{"timestamp", ts}, {"message", text}}}};
    if (!group.empty()) env["dataMessage"]["groupInfo"] = {{"groupId", group}};
    ASSERT_FALSE(Control("fakePush", {{"envelope", env}}).is_null());
  }
  Json Sends() {
    Json calls = Control("fakeCalls", {{"method", "send"}});
    return calls.is_array() ? calls : Json::array();
  }
  std::vector<std::string> CodesTo(const std::string& who) {
    std::vector<std::string> out;
    for (const Json& s : Sends()) {
      const Json& p = s["params"];
      bool to = p.value("recipient", Json()).dump().find(who) != std::string::npos;
      std::string code = CodeIn(p.value("message", ""));
      if (to && !code.empty()) out.push_back(code);
    }
    return out;
  }
  std::string socket_;
  std::atomic<int64_t> ids_{0};
};

TEST_F(HostPairingSignalTest, OwnerPassesStrangersPairAndGroupsStaySilent) {
  StartSignal();
  const std::string stranger = "+15551230000";
  Push(stranger, 1700000000001, "stranger one");
  Push(stranger, 1700000000002, "stranger two");
  Push(stranger, 1700000000003, "stranger in a group", "R1JPVVA=");
  // The owner (Note to Self) needs no pairing; its turn is the barrier.
  Push(kOwner, 1700000000004, "owner note");
  ASSERT_TRUE(AgentSaw("owner note"));
  EXPECT_THAT(Slurp(record_), Not(HasSubstr("stranger")));
  std::vector<std::string> codes = CodesTo(stranger);
  ASSERT_EQ(codes.size(), 1u) << Sends().dump();

  ASSERT_EQ(Pairing({"approve", codes[0]}).out, "approved signal " + stranger + "\n");
  Push(stranger, 1700000000005, "stranger approved");
  ASSERT_TRUE(AgentSaw("stranger approved"));
  EXPECT_THAT(Slurp(record_), Not(HasSubstr("stranger one")));

  ASSERT_EQ(Pairing({"revoke", "signal", stranger}).code, 0);
  Push(stranger, 1700000000006, "stranger revoked");
  Push(kOwner, 1700000000007, "owner again");
  ASSERT_TRUE(AgentSaw("owner again"));
  EXPECT_THAT(Slurp(record_), Not(HasSubstr("stranger revoked")));
  Shutdown();
}

// ---- WeChat ----------------------------------------------------------------------

class HostPairingWechatTest : public HostPairingTest {
 protected:
  void SetUp() override {
    HostPairingTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_FALSE(ilink_.Start());
    ilink_.SetUpdateHold(std::chrono::milliseconds(100));
    state_ = dir_ + "/state/wechat.json";
    wechat::State st;
    st.Credentials = {ilink_.bot_token(), ilink_.bot_id(), ilink_.user_id(), ilink_.messaging_base_url()};
    ASSERT_FALSE(base::WriteFileAtomic(state_, wechat::EncodeState(st)));
  }
  void TearDown() override {
    ilink_.Stop();
    HostPairingTest::TearDown();
  }
  void StartWechat(bool allow_all = false) {
    Json wechat = {{"enabled", true}, {"statePath", state_}, {"cdnBaseUrl", ilink_.cdn_base_url()}};
    if (allow_all) wechat["allowAll"] = true;
    StartHost(R"("wechat":)" + wechat.dump());
    ASSERT_FALSE(p_.WaitEvent("status:online").is_null());
  }
  void Say(const std::string& peer, int64_t id, const std::string& text) {
    ilink_.PushMessage(Json{{"from_user_id", peer},
                            {"message_id", id},
                            {"context_token", "ctx-" + peer},
                            {"item_list", Json::array({{{"type", 1}, {"text_item", {{"text", text}}}}})}});
  }
  std::vector<std::string> CodesTo(const std::string& peer) {
    std::vector<std::string> out;
    for (const auto& s : ilink_.Sent()) {
      if (s.to_user_id != peer) continue;
      for (const Json& item : s.msg.value("item_list", Json::array())) {
        std::string code = CodeIn(item.value("text_item", Json::object()).value("text", ""));
        if (!code.empty()) {
          out.push_back(code);
          EXPECT_EQ(s.context_token, "ctx-" + peer) << "the reply rides on the message's own context token";
        }
      }
    }
    return out;
  }
  fake_ilink::FakeILink ilink_;
  std::string state_;
};

TEST_F(HostPairingWechatTest, OwnerPassesAndAStrangerPairs) {
  StartWechat();
  Say("stranger@im.wechat", 1, "stranger one");
  Say("stranger@im.wechat", 2, "stranger two");
  Say(ilink_.user_id(), 3, "owner says hi");
  ASSERT_TRUE(AgentSaw("owner says hi"));
  EXPECT_THAT(Slurp(record_), Not(HasSubstr("stranger")));
  auto codes = CodesTo("stranger@im.wechat");
  ASSERT_EQ(codes.size(), 1u);
  // The stranger's context token was not kept.
  EXPECT_THAT(Slurp(state_), Not(HasSubstr("ctx-stranger")));

  ASSERT_EQ(Pairing({"approve", codes[0]}).code, 0);
  Say("stranger@im.wechat", 4, "stranger approved");
  ASSERT_TRUE(AgentSaw("stranger approved"));
  EXPECT_THAT(Slurp(record_), Not(HasSubstr("stranger one")));

  // Four strangers: three codes.
  for (int i = 0; i < 4; i++) Say("s" + std::to_string(i) + "@im.wechat", 10 + i, "new stranger");
  Say(ilink_.user_id(), 20, "owner barrier");
  ASSERT_TRUE(AgentSaw("owner barrier"));
  size_t total = 0;
  for (int i = 0; i < 4; i++) total += CodesTo("s" + std::to_string(i) + "@im.wechat").size();
  EXPECT_EQ(total, 3u);
  Shutdown();
}

TEST_F(HostPairingWechatTest, AllowAllAdmitsEverybody) {
  StartWechat(/*allow_all=*/true);
  Say("anyone@im.wechat", 1, "hello from anyone");
  ASSERT_TRUE(AgentSaw("hello from anyone"));
  EXPECT_TRUE(CodesTo("anyone@im.wechat").empty());
  EXPECT_FALSE(fs::exists(StorePath())) << "allowAll never touches the store";
  Shutdown();
}

}  // namespace
}  // namespace parleyd::host
