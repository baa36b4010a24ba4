// End-to-end tests of `parleyd host` with the Feishu channel: the real
// program against the local accounts fake (registration) and open-platform
// fake (REST and the long connection), with the fake agent as the coding
// agent (skipped while the fake agent is not built).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_feishu/fake_feishu.h"
#include "testing/fake_feishu_accounts/fake_feishu_accounts.h"
#include "testing/host_harness/host_process.h"

namespace parleyd::host {
namespace {

namespace fs = std::filesystem;
using parleyd::hosttest::HostProcess;
using ::testing::HasSubstr;
using Json = base::Json;
using namespace std::chrono_literals;

const std::string kFakeAgent = std::string(PARLEY_BIN_DIR) + "/fake-agent";
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

Json Text(const std::string& id, const std::string& text) {
  return fake_feishu::FakeFeishu::MessageEvent("oc_chat", "p2p", "ou_user", id, "text", Json{{"text", text}});
}

class HostFeishuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kFakeAgent)) GTEST_SKIP() << "fake-agent not built";
    ASSERT_FALSE(platform_.Start());
    ASSERT_FALSE(accounts_.Start());
    // Reconnects within a second instead of the platform's half minute.
    platform_.SetClientConfig(Json{{"ReconnectNonce", 1}, {"ReconnectInterval", 1}, {"ReconnectCount", -1}});
    record_ = "/tmp/parleyd-feishu-e2e-" + std::to_string(::getpid()) + ".jsonl";
    fs::remove(record_);
  }
  void TearDown() override { fs::remove(record_); }

  // feishu: the members of the init frame's "feishu" object.
  void StartHost(const Json& on, Json feishu) {
    Json script = {{"record", record_}, {"on", on}};
    ASSERT_TRUE(p_.Start(std::string(PARLEY_BIN_DIR) + "/parleyd", {{"FAKE_AGENT_SCRIPT_JSON", script.dump()}}));
    feishu["baseUrl"] = platform_.base_url();
    feishu["accountsDomain"] = accounts_.base_url();
    feishu["allowAll"] = true;  // every sender
    ASSERT_TRUE(p_.Send(p_.Init(R"("feishu":)" + feishu.dump() + R"(,"codingAgent":{"bin":)" + Json(kFakeAgent).dump() +
                                "}")));
    ASSERT_FALSE(p_.WaitEvent("log:info:parleyd host ready").is_null()) << p_.Stderr();
  }
  void StartBound(const Json& on) {
    StartHost(on, Json{{"appId", platform_.app_id()}, {"appSecret", platform_.app_secret()}});
    ASSERT_TRUE(platform_.WaitConnections(1)) << ::testing::PrintToString(p_.RawLines());
  }
  // Every text the chat has shown: static cards, card documents and the
  // streamed element's content.
  std::string Shown() {
    std::string all;
    for (const auto& m : platform_.Messages()) {
      all += m.content + "\n";
      if (m.msg_type == "interactive") {
        Json ref = Json::parse(m.content, nullptr, false);
        if (ref.contains("data") && ref["data"].contains("card_id")) {
          if (auto card = platform_.GetCard(ref["data"]["card_id"])) {
            all += card->data.dump() + "\n";
            for (const auto& [k, v] : card->elements) all += v + "\n";
          }
        }
      }
    }
    return all;
  }
  bool WaitShown(const std::string& what, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Shown().find(what) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      platform_.WaitForCalls("", platform_.Calls().size() + 1, 200ms);
    }
    return true;
  }
  std::string Record() {
    std::ifstream f(record_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static size_t Count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = 0; (pos = hay.find(needle, pos)) != std::string::npos; pos += needle.size()) n++;
    return n;
  }
  void Shutdown() {
    ASSERT_TRUE(p_.Send(R"({"type":"shutdown"})"));
    EXPECT_EQ(p_.Wait().code, 0);
    EXPECT_TRUE(platform_.WaitOpenConnections(0));
    // The secret travels only in feishu_bound (the desktop app keeps it).
    for (const auto& line : p_.RawLines()) {
      if (line.find("\"feishu_bound\"") != std::string::npos) continue;
      EXPECT_THAT(line, ::testing::Not(HasSubstr(platform_.app_secret())));
    }
    EXPECT_THAT(p_.Stderr(), ::testing::Not(HasSubstr(platform_.app_secret())));
  }

  fake_feishu::FakeFeishu platform_;
  fake_feishu_accounts::FakeAccounts accounts_;
  HostProcess p_;
  std::string record_;
};

const Json kEcho = {{"prompt", Json::array({{{"op", "respond"}, {"success", true}},
                                            {{"op", "text"}, {"delta", "echo: $MESSAGE"}},
                                            {{"op", "agentEnd"}}})}};

TEST_F(HostFeishuTest, BindThenConverseInOneStreamingCard) {
  accounts_.QueueConfirm(platform_.app_id(), platform_.app_secret(), "ou_user", "feishu");
  StartHost({{"prompt", Json::array({{{"op", "respond"}, {"success", true}},
                                     {{"op", "text"}, {"delta", "Hello"}},
                                     {{"op", "sleep"}, {"ms", 1200}},
                                     {{"op", "text"}, {"delta", " world"}},
                                     {{"op", "messageEnd"}},
                                     {{"op", "agentEnd"}}})}},
            Json::object());
  ASSERT_FALSE(p_.WaitEvent("status:awaiting_bind").is_null());
  ASSERT_TRUE(p_.Send(R"({"type":"feishu_bind_start"})"));
  Json qr = p_.WaitEvent("feishu_qr");
  ASSERT_FALSE(qr.is_null()) << ::testing::PrintToString(p_.RawLines());
  EXPECT_EQ(qr["attempt"], 1);
  EXPECT_EQ(p_.WaitEvent("feishu_bind_status")["status"], "confirmed");
  Json bound = p_.WaitEvent("feishu_bound");
  EXPECT_EQ(bound["appId"], platform_.app_id());
  EXPECT_EQ(bound["appSecret"], platform_.app_secret());
  EXPECT_EQ(bound["openId"], "ou_user");
  ASSERT_FALSE(p_.WaitEvent("log:info:feishu event subscription confirmed").is_null())
      << ::testing::PrintToString(p_.RawLines());
  ASSERT_FALSE(p_.WaitEvent("status:online").is_null());
  ASSERT_TRUE(platform_.WaitConnections(1));
  ASSERT_EQ(platform_.Calls("app.config").size(), 1u);

  platform_.PushEvent("im.message.receive_v1", Text("om_1", "ping"));
  ASSERT_TRUE(WaitShown("Hello world")) << Shown();
  ASSERT_TRUE(platform_.WaitForCalls("card.settings", 2));
  // One card, shown by one message, updated with increasing sequences.
  auto creates = platform_.Calls("card.create");
  ASSERT_EQ(creates.size(), 1u);
  std::vector<fake_feishu::SentMessage> cards;
  for (const auto& m : platform_.Messages()) {
    if (m.content.find("card_id") != std::string::npos) cards.push_back(m);
  }
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].receive_id, "oc_chat");
  auto card = platform_.GetCard(Json::parse(cards[0].content)["data"]["card_id"]);
  ASSERT_TRUE(card);
  ASSERT_GE(card->sequences.size(), 3u);
  for (size_t i = 0; i < card->sequences.size(); i++) EXPECT_EQ(card->sequences[i], static_cast<int64_t>(i + 1));
  EXPECT_EQ(card->elements["streaming_text"], "Hello world");
  EXPECT_FALSE(card->streaming);
  EXPECT_EQ(Count(Record(), "ping"), 1u);
  Shutdown();
}

TEST_F(HostFeishuTest, SplitRedeliveredAndReconnectedEventsAreHandledOnce) {
  StartBound(kEcho);
  platform_.PushEvent("im.message.receive_v1", Text("om_a", "alpha-1"), {.parts = 2, .reverse_parts = true});
  ASSERT_TRUE(WaitShown("echo: alpha-1")) << Shown();
  platform_.PushEvent("im.message.receive_v1", Text("om_b", "beta-2"));
  ASSERT_TRUE(WaitShown("echo: beta-2")) << Shown();
  platform_.PushDrop();
  platform_.PushEvent("im.message.receive_v1", Text("om_c", "gamma-3"));
  ASSERT_TRUE(WaitShown("echo: gamma-3")) << Shown();
  EXPECT_GE(platform_.connections(), 2u);
  const std::string dropped =
      platform_.PushEvent("im.message.receive_v1", Text("om_d", "delta-4"), {.drop_after = true});
  ASSERT_TRUE(WaitShown("echo: delta-4")) << Shown();
  // Sent, never acknowledged (the connection dropped), sent again on the
  // next connection, handled once.
  ASSERT_TRUE(platform_.WaitAcked(dropped));
  EXPECT_GE(platform_.deliveries(dropped), 2);
  const std::string rec = Record();
  for (const char* word : {"alpha-1", "beta-2", "gamma-3", "delta-4"}) EXPECT_EQ(Count(rec, word), 1u) << word << rec;
  Shutdown();
}

TEST_F(HostFeishuTest, FilesTravelBothWays) {
  const std::string out_file = "/tmp/parleyd-feishu-e2e-out-" + std::to_string(::getpid()) + ".pdf";
  std::ofstream(out_file) << "%PDF result";
  StartBound({{"prompt", Json::array({{{"op", "respond"}, {"success", true}},
                                      {{"op", "hostRequest"},
                                       {"id", "hr-1"},
                                       {"method", "send_attachment"},
                                       {"params", {{"path", out_file}, {"kind", "file"}, {"caption", "the report"}}}},
                                      {{"op", "text"}, {"delta", "sent"}},
                                      {{"op", "agentEnd"}}})}});
  platform_.AddResource("om_img", "img_1", "image", kPNG);
  platform_.PushEvent("im.message.receive_v1",
                      fake_feishu::FakeFeishu::MessageEvent("oc_chat", "p2p", "ou_user", "om_img", "image",
                                                            Json{{"image_key", "img_1"}}));
  ASSERT_TRUE(WaitShown("sent")) << Shown();
  auto ups = platform_.Uploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].kind, "file");
  EXPECT_EQ(ups[0].type, "pdf");
  EXPECT_EQ(ups[0].data, "%PDF result");
  ASSERT_TRUE(WaitShown("the report"));
  EXPECT_EQ(platform_.resource_downloads(), 1);
  EXPECT_THAT(Record(), HasSubstr("om_img-img-0.png"));
  Shutdown();
  fs::remove(out_file);
}

TEST_F(HostFeishuTest, RebuildClosesTheOldConnectionAndLogoutAwaitsABinding) {
  StartBound(kEcho);
  Json member = {{"appId", platform_.app_id()}, {"appSecret", platform_.app_secret()},
                 {"baseUrl", platform_.base_url()}, {"accountsDomain", accounts_.base_url()}, {"allowAll", true}};
  ASSERT_TRUE(p_.Send(R"({"type":"config_update","feishu":)" + member.dump() + "}"));
  ASSERT_TRUE(platform_.WaitConnections(2));
  ASSERT_TRUE(platform_.WaitOpenConnections(1));
  EXPECT_EQ(platform_.open_connections(), 1u);
  platform_.PushEvent("im.message.receive_v1", Text("om_r", "after-rebuild"));
  ASSERT_TRUE(WaitShown("echo: after-rebuild"));
  EXPECT_EQ(Count(Record(), "after-rebuild"), 1u);
  ASSERT_TRUE(p_.Send(R"({"type":"feishu_logout"})"));
  EXPECT_EQ(p_.WaitEvent("feishu_unbound")["reason"], "user logout");
  ASSERT_FALSE(p_.WaitEvent("status:awaiting_bind").is_null());
  EXPECT_TRUE(platform_.WaitOpenConnections(0));
  Shutdown();
}

}  // namespace
}  // namespace parleyd::host
