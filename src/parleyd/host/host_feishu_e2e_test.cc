// End-to-end tests of `parleyd host` with the Feishu channel: the real
// program against the local accounts fake (registration) and open-platform
// fake (REST and the long connection), with the fake agent as the coding
// agent (skipped while the fake agent is not built).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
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

std::string QueryValue(const std::string& url, const std::string& key) {
  size_t q = url.find('?');
  if (q == std::string::npos) return "";
  std::string rest = url.substr(q + 1);
  for (size_t pos = 0; pos < rest.size();) {
    size_t amp = rest.find('&', pos);
    if (amp == std::string::npos) amp = rest.size();
    std::string pair = rest.substr(pos, amp - pos);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string::npos ? "" : pair.substr(eq + 1);
    pos = amp + 1;
  }
  return "";
}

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

TEST_F(HostFeishuTest, ConfigUpdateDuringRegistrationKeepsTheNewCredentials) {
  accounts_.SetBegin(1, 600);
  StartHost(kEcho, Json::object());
  ASSERT_FALSE(p_.WaitEvent("status:awaiting_bind").is_null());
  ASSERT_TRUE(p_.Send(R"({"type":"feishu_bind_start"})"));
  Json qr = p_.WaitEvent("feishu_qr");
  ASSERT_FALSE(qr.is_null()) << ::testing::PrintToString(p_.RawLines());
  // The app asks for reading direct messages under the scope's current name.
  const std::string addons = fake_feishu_accounts::DecodeAddons(QueryValue(qr["url"], "addons"));
  EXPECT_THAT(addons, HasSubstr("\"im:message.p2p_msg:readonly\"")) << addons;
  ASSERT_TRUE(accounts_.WaitForCalls("poll", 1));
  // The desktop app changes the settings while the user still scans: the
  // runtime adopts a new configuration record and rebuilds (still unbound).
  Json member = {{"baseUrl", platform_.base_url()}, {"accountsDomain", accounts_.base_url()}};
  ASSERT_TRUE(p_.Send(R"({"type":"config_update","feishu":)" + member.dump() + "}"));
  ASSERT_FALSE(p_.WaitEvent("status:awaiting_bind", 2).is_null()) << ::testing::PrintToString(p_.RawLines());
  accounts_.QueueConfirm(platform_.app_id(), platform_.app_secret(), "ou_user", "feishu");
  EXPECT_EQ(p_.WaitEvent("feishu_bind_status")["status"], "confirmed");
  // The credentials reached the record in use: the channel goes online and
  // connects with them.
  ASSERT_FALSE(p_.WaitEvent("status:online").is_null()) << ::testing::PrintToString(p_.RawLines());
  ASSERT_TRUE(platform_.WaitConnections(1));
  platform_.PushEvent("im.message.receive_v1", Text("om_cu", "after-bind"));
  ASSERT_TRUE(WaitShown("echo: after-bind")) << Shown();
  Shutdown();
}

TEST_F(HostFeishuTest, VideoAndVoiceFilesGoOutAsMediaAndAudio) {
  const std::string dir = "/tmp/parleyd-feishu-e2e-media-" + std::to_string(::getpid());
  fs::create_directories(dir);
  std::ofstream(dir + "/clip.mp4") << "mp4 bytes";
  std::ofstream(dir + "/note.opus") << "opus bytes";
  std::ofstream(dir + "/notes.txt") << "text bytes";
  Json ops = Json::array({{{"op", "respond"}, {"success", true}}});
  int n = 0;
  for (const char* name : {"clip.mp4", "note.opus", "notes.txt"}) {
    ops.push_back({{"op", "hostRequest"},
                   {"id", "hr-" + std::to_string(++n)},
                   {"method", "send_attachment"},
                   {"params", {{"path", dir + "/" + name}, {"kind", "file"}}}});
  }
  ops.push_back({{"op", "text"}, {"delta", "all sent"}});
  ops.push_back({{"op", "agentEnd"}});
  StartBound({{"prompt", ops}});
  platform_.PushEvent("im.message.receive_v1", Text("om_m", "send them"));
  ASSERT_TRUE(WaitShown("all sent")) << Shown();
  std::map<std::string, std::string> type_of_upload;
  for (const auto& up : platform_.Uploads()) type_of_upload[up.key] = up.type;
  std::map<std::string, std::string> sent;  // upload type -> msg_type
  for (const auto& m : platform_.Messages()) {
    Json c = Json::parse(m.content, nullptr, false);
    if (c.contains("file_key")) sent[type_of_upload[c["file_key"]]] = m.msg_type;
  }
  EXPECT_EQ(sent, (std::map<std::string, std::string>{{"mp4", "media"}, {"opus", "audio"}, {"stream", "file"}}));
  // Nothing was refused on the way.
  EXPECT_THAT(Record(), ::testing::Not(HasSubstr("230055")));
  Shutdown();
  fs::remove_all(dir);
}

TEST_F(HostFeishuTest, BusyHandshakeIsRetriedNotFatal) {
  // Status 514 (busy, or old connections not yet released) is retried with
  // the platform's reconnect waits; the channel comes up on the next try.
  platform_.RefuseHandshakes({{400, "514", "", "system busy"}, {502, "", "", ""}});
  StartBound(kEcho);
  EXPECT_EQ(platform_.Calls("ws.endpoint").size(), 3u);
  platform_.PushEvent("im.message.receive_v1", Text("om_h", "after-busy"));
  ASSERT_TRUE(WaitShown("echo: after-busy")) << Shown();
  EXPECT_EQ(p_.Count("status:error"), 0u) << ::testing::PrintToString(p_.RawLines());
  Shutdown();
}

TEST_F(HostFeishuTest, EventRedeliveredAfterARebuildIsHandledOnce) {
  StartBound(kEcho);
  // Handled, but its acknowledgement is lost: the platform sends it again on
  // the next connection, which belongs to the rebuilt transport.
  const std::string id =
      platform_.PushEvent("im.message.receive_v1", Text("om_dup", "dup-once"), {.lose_acks = 1});
  ASSERT_TRUE(WaitShown("echo: dup-once")) << Shown();
  Json member = {{"appId", platform_.app_id()}, {"appSecret", platform_.app_secret()},
                 {"baseUrl", platform_.base_url()}, {"accountsDomain", accounts_.base_url()}, {"allowAll", true}};
  ASSERT_TRUE(p_.Send(R"({"type":"config_update","feishu":)" + member.dump() + "}"));
  ASSERT_TRUE(platform_.WaitConnections(2));
  // Delivered again and acknowledged again, by the new transport.
  auto acked = [&] {
    size_t n = 0;
    for (const auto& a : platform_.Acks()) n += a.event_id == id && a.code == 200;
    return n;
  };
  for (int i = 0; i < 200 && acked() < 2; i++) platform_.WaitForCalls("", platform_.Calls().size() + 1, 50ms);
  ASSERT_EQ(acked(), 2u);
  EXPECT_EQ(platform_.deliveries(id), 2);
  platform_.PushEvent("im.message.receive_v1", Text("om_next", "next-one"));
  ASSERT_TRUE(WaitShown("echo: next-one")) << Shown();
  EXPECT_EQ(Count(Record(), "dup-once"), 1u) << Record();
  Shutdown();
}

TEST_F(HostFeishuTest, JSONFilesAndCodeBlocksArriveAsSent) {
  StartBound(kEcho);
  // A JSON file, served with a JSON content type: the file, not a refusal.
  platform_.AddResource("om_j", "file_j", "file", R"({"hello":"world"})", "application/json; charset=utf-8");
  platform_.PushEvent("im.message.receive_v1",
                      fake_feishu::FakeFeishu::MessageEvent("oc_chat", "p2p", "ou_user", "om_j", "file",
                                                            Json{{"file_key", "file_j"}, {"file_name", "data.json"}}));
  ASSERT_TRUE(WaitShown("om_j-data.json")) << Shown();
  bool stored = false;
  for (const auto& e : fs::recursive_directory_iterator(p_.Cwd())) {
    if (e.path().filename() == "om_j-data.json") {
      std::ifstream f(e.path());
      std::stringstream ss;
      ss << f.rdbuf();
      EXPECT_EQ(ss.str(), R"({"hello":"world"})");
      stored = true;
    }
  }
  EXPECT_TRUE(stored);
  // A post with a code block reaches the agent as fenced code.
  Json post = {{"title", ""},
               {"content", Json::array({Json::array({{{"tag", "text"}, {"text", "run this"}}}),
                                        Json::array({{{"tag", "code_block"}, {"language", "PYTHON"},
                                                      {"text", "print('hi')"}}})})}};
  platform_.PushEvent("im.message.receive_v1", fake_feishu::FakeFeishu::MessageEvent("oc_chat", "p2p", "ou_user",
                                                                                     "om_code", "post", post));
  ASSERT_TRUE(WaitShown("print('hi')")) << Shown();
  EXPECT_THAT(Record(), HasSubstr(R"(run this\\n```python\\nprint('hi')\\n```)")) << Record();
  Shutdown();
}

TEST_F(HostFeishuTest, LongAnswerIsSplitOverCardsNotRefused) {
  // Just under the channel's message length, but far over the platform's
  // 30 KB request limit once quotes and line feeds are escaped.
  std::string answer;
  for (int i = 0; answer.size() < 29000; i++) answer += "行" + std::to_string(i) + " say \"hi\"\n";
  answer += "the-end";
  StartBound({{"prompt", Json::array({{{"op", "respond"}, {"success", true}},
                                     {{"op", "text"}, {"delta", answer}},
                                     {{"op", "messageEnd"}},
                                     {{"op", "agentEnd"}}})}});
  platform_.PushEvent("im.message.receive_v1", Text("om_long", "tell me everything"));
  ASSERT_TRUE(WaitShown("the-end", 30s)) << p_.Stderr();
  std::string streamed;
  for (const auto& m : platform_.Messages()) {
    Json ref = Json::parse(m.content, nullptr, false);
    if (!ref.contains("data")) continue;
    auto card = platform_.GetCard(ref["data"]["card_id"]);
    ASSERT_TRUE(card);
    streamed += card->elements["streaming_text"];
  }
  EXPECT_EQ(streamed, answer);
  EXPECT_GE(platform_.Calls("card.create").size(), 2u);
  for (const char* route : {"send", "card.create", "card.content", "card.settings"}) {
    for (const auto& c : platform_.Calls(route)) EXPECT_LE(c.body.dump().size(), fake_feishu::kMaxCardRequestBytes);
  }
  Shutdown();
}

}  // namespace
}  // namespace parleyd::host
