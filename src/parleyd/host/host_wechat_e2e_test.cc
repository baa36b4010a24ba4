// End-to-end tests of `parleyd host` with the WeChat channel: the real program
// binds by QR code against the fake iLink server, converses through it with
// media over the fake CDN, and drops back to awaiting a binding after a
// logout or an expired session; the fake agent is the coding agent.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "parleyd/transport/wechat/state.h"
#include "testing/fake_ilink/fake_ilink.h"
#include "testing/host_harness/host_process.h"

namespace parleyd::host {
namespace {

using parleyd::hosttest::HostProcess;
using ::testing::HasSubstr;
using base::Json;
namespace fs = std::filesystem;

const std::string kFakeAgent = std::string(PARLEY_BIN_DIR) + "/fake-agent";

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class HostWechatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kFakeAgent)) GTEST_SKIP() << "fake-agent not built";
    ASSERT_FALSE(ilink_.Start());
    ilink_.SetUpdateHold(std::chrono::milliseconds(100));
    ilink_.SetQRHold(std::chrono::milliseconds(100));
    dir_ = ::testing::TempDir() + "host-wechat-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    state_ = dir_ + "/state/wechat.json";
    record_ = dir_ + "/agent.jsonl";
  }
  void TearDown() override {
    ilink_.Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Writes a bound account's state file, as a bind would have.
  void Bind() {
    wechat::State st;
    st.Credentials = {ilink_.bot_token(), ilink_.bot_id(), ilink_.user_id(), ilink_.messaging_base_url()};
    ASSERT_FALSE(base::WriteFileAtomic(state_, wechat::EncodeState(st)));
  }
  Json WechatMember() const {
    return Json{{"enabled", true},
                {"statePath", state_},
                {"apiBaseUrl", ilink_.api_base_url()},
                {"cdnBaseUrl", ilink_.cdn_base_url()},
                {"allowAll", true}};
  }
  void StartHost(Json on, Json wechat = nullptr) {
    Json script = {{"record", record_}, {"on", std::move(on)}};
    ASSERT_TRUE(p_.Start(std::string(PARLEY_BIN_DIR) + "/parleyd", {{"FAKE_AGENT_SCRIPT_JSON", script.dump()}}));
    if (wechat.is_null()) wechat = WechatMember();
    ASSERT_TRUE(p_.Send(p_.Init(R"("wechat":)" + wechat.dump() + R"(,"codingAgent":{"bin":)" +
                                Json(kFakeAgent).dump() + "}")));
    ASSERT_FALSE(p_.WaitEvent("log:info:parleyd host ready").is_null()) << p_.Stderr();
  }
  void Shutdown() {
    ASSERT_TRUE(p_.Send(R"({"type":"shutdown"})"));
    EXPECT_EQ(p_.Wait().code, 0);
    for (const auto& line : p_.RawLines()) EXPECT_THAT(line, ::testing::Not(HasSubstr(ilink_.bot_token())));
  }
  static Json Text(const std::string& peer, int64_t id, const std::string& text, const std::string& ctx_token) {
    return Json{{"from_user_id", peer},
                {"message_id", id},
                {"context_token", ctx_token},
                {"item_list", Json::array({{{"type", 1}, {"text_item", {{"text", text}}}}})}};
  }
  // The types of the events from the first wechat_qr on.
  std::vector<std::string> BindEvents() {
    std::vector<std::string> out;
    bool started = false;
    for (const std::string& label : p_.Labels()) {
      if (label == "wechat_qr") started = true;
      if (!started || label.rfind("log:", 0) == 0 || label.rfind("status:", 0) == 0) continue;
      out.push_back(label);
    }
    return out;
  }
  std::vector<Json> EventsOf(const std::string& type) {
    std::vector<Json> out;
    for (size_t i = 0; !p_.Ev(i).is_null(); i++) {
      if (p_.Ev(i).value("type", "") == type) out.push_back(p_.Ev(i));
    }
    return out;
  }

  fake_ilink::FakeILink ilink_;
  HostProcess p_;
  std::string dir_, state_, record_;
};

TEST_F(HostWechatTest, BindWithExpiredCodesConverseWithImagesAndLogOut) {
  const std::string chart = dir_ + "/chart.png";
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(5000, '\x42');
  std::ofstream(chart, std::ios::binary) << png;
  StartHost({{"prompt",
              {{{"op", "respond"}, {"success", true}},
               {{"op", "hostRequest"}, {"id", "hr-1"}, {"method", "send_attachment"},
                {"params", {{"path", chart}, {"kind", "image"}}}},
               {{"op", "waitFor"}, {"command", "host_response"}},
               {{"op", "text"}, {"delta", "echo: $MESSAGE"}},
               {{"op", "messageEnd"}, {"text", "echo: $MESSAGE"}},
               {{"op", "agentEnd"}}}}});
  EXPECT_FALSE(p_.WaitEvent("ready:placeholder").is_null());
  EXPECT_FALSE(p_.WaitEvent("status:awaiting_bind").is_null());

  ilink_.ScriptQR({{"expired"}, {"expired"}, {"scaned"}, {"confirmed"}});
  ASSERT_TRUE(p_.Send(R"({"type":"wechat_bind_start"})"));
  Json bound = p_.WaitEvent("wechat_bound");
  ASSERT_FALSE(bound.is_null()) << ::testing::PrintToString(p_.RawLines());
  EXPECT_EQ(bound["ilink_bot_id"], ilink_.bot_id());
  EXPECT_EQ(bound["ilink_user_id"], ilink_.user_id());
  EXPECT_FALSE(bound.contains("bot_token"));
  EXPECT_EQ(BindEvents(), (std::vector<std::string>{"wechat_qr", "wechat_bind_status", "wechat_bind_status",
                                                    "wechat_qr", "wechat_bind_status", "wechat_bind_status",
                                                    "wechat_qr", "wechat_bind_status", "wechat_bind_status",
                                                    "wechat_bound"}));
  std::vector<std::string> statuses;
  for (const Json& e : EventsOf("wechat_bind_status")) statuses.push_back(e["status"]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"expired", "expired", "expired", "expired", "scanned", "confirmed"}));
  auto qrs = EventsOf("wechat_qr");
  ASSERT_EQ(qrs.size(), 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(qrs[i]["attempt"], i + 1);
    EXPECT_THAT(qrs[i]["url"].get<std::string>(), HasSubstr("qrcode=qr-" + std::to_string(i + 1)));
  }
  // The rebuild runs the WeChat transport from the file the bind wrote.
  EXPECT_FALSE(p_.WaitEvent("status:online").is_null());
  auto st = wechat::DecodeState(state_, Slurp(state_));
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Credentials.bot_token, ilink_.bot_token());
  ASSERT_TRUE(ilink_.WaitPolls(1));

  // An image and a question; the agent answers with an image and the echo.
  const std::string photo = std::string("\x89PNG\r\n\x1a\n", 8) + "inbound-photo-bytes";
  auto stored = ilink_.PutEncrypted(photo);
  Json msg = Text("alice@im.wechat", 77, "what is this?", "ctx-alice");
  msg["item_list"].push_back({{"type", 2},
                              {"image_item",
                               {{"media", {{"encrypt_query_param", stored.encrypted_param},
                                           {"aes_key", stored.aes_key_base64}}}}}});
  ilink_.PushMessage(msg);
  ASSERT_TRUE(ilink_.WaitSent(2, std::chrono::seconds(20))) << ::testing::PrintToString(p_.RawLines());
  auto sent = ilink_.Sent();
  EXPECT_EQ(sent[0].to_user_id, "alice@im.wechat");
  EXPECT_EQ(sent[0].context_token, "ctx-alice");
  EXPECT_EQ(sent[0].msg["item_list"][0]["type"], 2);
  auto uploads = ilink_.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(*ilink_.DecryptUpload(uploads[0]), png);
  const std::string answer = sent[1].msg["item_list"][0]["text_item"]["text"];
  EXPECT_THAT(answer, ::testing::StartsWith("echo: "));
  EXPECT_THAT(answer, HasSubstr("what is this?"));
  // The prompt named the decrypted inbound image, stored in the inbox.
  const std::string rec = Slurp(record_);
  const size_t at = rec.find("wx-77-img-1.png");
  ASSERT_NE(at, std::string::npos) << rec;
  bool found = false;
  for (const auto& e : fs::recursive_directory_iterator(p_.Cwd())) {
    if (e.path().filename() == "wx-77-img-1.png") {
      EXPECT_EQ(Slurp(e.path().string()), photo);
      found = true;
    }
  }
  EXPECT_TRUE(found);

  // Logout: the file is gone and stays gone.
  ASSERT_TRUE(p_.Send(R"({"type":"wechat_logout"})"));
  EXPECT_EQ(p_.WaitEvent("wechat_unbound")["reason"], "user logout");
  EXPECT_FALSE(p_.WaitEvent("status:awaiting_bind", 2).is_null());
  EXPECT_FALSE(fs::exists(state_));
  ilink_.PushMessage(Text("alice@im.wechat", 78, "still there?", "ctx-alice-2"));
  const size_t polls = ilink_.PollCursors().size();
  (void)ilink_.WaitPolls(polls + 1, std::chrono::milliseconds(500));  // none expected: nothing polls
  EXPECT_FALSE(fs::exists(state_));
  Shutdown();
  EXPECT_FALSE(fs::exists(state_));
}

TEST_F(HostWechatTest, RedirectedBind) {
  StartHost(Json::object());
  ilink_.ScriptQR({{"scaned"}, {"scaned_but_redirect", "redirect"}, {"confirmed"}});
  ASSERT_TRUE(p_.Send(R"({"type":"wechat_bind_start"})"));
  ASSERT_FALSE(p_.WaitEvent("wechat_bound").is_null()) << ::testing::PrintToString(p_.RawLines());
  std::vector<std::string> statuses;
  for (const Json& e : EventsOf("wechat_bind_status")) statuses.push_back(e["status"]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"scanned", "redirected", "redirected", "confirmed"}));
  EXPECT_EQ(EventsOf("wechat_qr").size(), 1u);  // a redirect issues no new code
  // The status polls after the redirect went to the other data centre.
  std::string last_status_server;
  for (const auto& r : ilink_.Requests()) {
    if (r.path.find("get_qrcode_status") != std::string::npos) last_status_server = r.server;
  }
  EXPECT_EQ(last_status_server, "redirect");
  EXPECT_FALSE(p_.WaitEvent("status:online").is_null());
  Shutdown();
}

TEST_F(HostWechatTest, ThirdExpiryFailsTheBind) {
  StartHost(Json::object());
  ilink_.ScriptQR({{"expired"}, {"expired"}, {"expired"}});
  ASSERT_TRUE(p_.Send(R"({"type":"wechat_bind_start"})"));
  Json failed;
  for (size_t n = 1; n < 10; n++) {
    Json e = p_.WaitEvent("wechat_bind_status", n);
    ASSERT_FALSE(e.is_null());
    if (e["status"] == "failed") {
      failed = e;
      break;
    }
  }
  EXPECT_EQ(failed["error"], "ilink: QR expired 3 times, giving up");
  EXPECT_EQ(EventsOf("wechat_qr").size(), 3u);
  EXPECT_FALSE(p_.WaitEvent("log:error:wechat bind: WaitForBind failed").is_null());
  EXPECT_FALSE(fs::exists(state_));
  Shutdown();
}

TEST_F(HostWechatTest, QuotaRefusesTheSendPastTheWindow) {
  Bind();
  Json steps = Json::array({{{"op", "respond"}, {"success", true}}});
  const std::string file = dir_ + "/note.txt";
  std::ofstream(file) << "note";
  for (int i = 1; i <= 11; i++) {
    steps.push_back({{"op", "hostRequest"}, {"id", "hr-" + std::to_string(i)}, {"method", "send_attachment"},
                     {"params", {{"path", file}, {"kind", "file"}}}});
    steps.push_back({{"op", "waitFor"}, {"command", "host_response"}});
  }
  steps.push_back({{"op", "agentEnd"}});
  StartHost({{"prompt", steps}});
  EXPECT_FALSE(p_.WaitEvent("ready:wechat").is_null());
  ilink_.PushMessage(Text("bob@im.wechat", 5, "send me eleven files", "ctx-bob"));
  ASSERT_TRUE(ilink_.WaitSent(10, std::chrono::seconds(30)));
  // The eleventh answer tells the agent the quota is exhausted.
  for (int i = 0; i < 200 && Slurp(record_).find("quota_exhausted") == std::string::npos; i++) {
    (void)ilink_.WaitSent(11, std::chrono::milliseconds(50));
  }
  EXPECT_THAT(Slurp(record_), HasSubstr("quota_exhausted"));
  EXPECT_EQ(ilink_.Sent().size(), 10u);
  EXPECT_EQ(ilink_.Uploads().size(), 10u);
  Shutdown();
}

TEST_F(HostWechatTest, SessionTimeoutBringsBackTheBindPlaceholder) {
  Bind();
  StartHost(Json::object());
  EXPECT_FALSE(p_.WaitEvent("ready:wechat").is_null());
  ASSERT_TRUE(ilink_.WaitPolls(1));
  ilink_.ExpireSession();
  EXPECT_FALSE(p_.WaitEvent("log:warn:wechat session expired, awaiting re-bind").is_null());
  EXPECT_EQ(p_.WaitEvent("wechat_unbound")["reason"], "session timeout");
  EXPECT_FALSE(p_.WaitEvent("status:awaiting_bind").is_null());
  EXPECT_FALSE(fs::exists(state_));
  Shutdown();
}

const Json kEcho = {{"prompt", Json::array({{{"op", "respond"}, {"success", true}},
                                            {{"op", "text"}, {"delta", "echo: $MESSAGE"}},
                                            {{"op", "messageEnd"}, {"text", "echo: $MESSAGE"}},
                                            {{"op", "agentEnd"}}})}};

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = 0; (pos = hay.find(needle, pos)) != std::string::npos; pos += needle.size()) n++;
  return n;
}

TEST_F(HostWechatTest, StopInTheMiddleOfABatchRepeatsNothingAndLosesNothing) {
  Bind();
  StartHost(kEcho);
  ilink_.PushMessage(Text("carol@im.wechat", 100, "zero-0", "ctx-c"));
  ASSERT_TRUE(ilink_.WaitSent(1, std::chrono::seconds(20))) << ::testing::PrintToString(p_.RawLines());
  // One batch of three; the second one's image is still on its way when the
  // gateway shuts down.
  ilink_.HoldDownloads(true);
  auto stored = ilink_.PutEncrypted(std::string("\x89PNG\r\n\x1a\n", 8) + "held");
  Json image = {{"from_user_id", "carol@im.wechat"},
                {"message_id", 102},
                {"item_list", Json::array({{{"type", 2},
                                            {"image_item",
                                             {{"media", {{"encrypt_query_param", stored.encrypted_param},
                                                         {"aes_key", stored.aes_key_base64}}}}}}})}};
  ilink_.PushMessages({Text("carol@im.wechat", 101, "alpha-1", "ctx-c"), image,
                       Text("carol@im.wechat", 103, "gamma-3", "ctx-c")});
  for (int i = 0; i < 400; i++) {
    bool asked = false;
    for (const auto& r : ilink_.Requests()) asked = asked || (r.server == "cdn" && r.method == "GET");
    if (asked && Slurp(record_).find("alpha-1") != std::string::npos) break;
    (void)ilink_.WaitSent(100, std::chrono::milliseconds(50));
  }
  ASSERT_THAT(Slurp(record_), HasSubstr("alpha-1"));
  Shutdown();
  // The first message of the batch is recorded as handled; the cursor stays.
  auto st = wechat::DecodeState(state_, Slurp(state_));
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->GetUpdatesBuf, "cursor-1");
  EXPECT_EQ(st->HandledInBatch, (std::vector<std::string>{"wx-101"}));

  // The next start is answered the same batch again: only what was not
  // handled reaches the agent.
  ilink_.HoldDownloads(false);
  StartHost(kEcho);
  for (int i = 0; i < 400 && Slurp(record_).find("gamma-3") == std::string::npos; i++) {
    (void)ilink_.WaitSent(100, std::chrono::milliseconds(50));
  }
  const std::string rec = Slurp(record_);
  EXPECT_EQ(Count(rec, "alpha-1"), 1u) << rec;
  EXPECT_EQ(Count(rec, "gamma-3"), 1u) << rec;
  EXPECT_EQ(Count(rec, "zero-0"), 1u) << rec;
  EXPECT_THAT(rec, HasSubstr("wx-102-img-0.png"));
  Shutdown();
  st = wechat::DecodeState(state_, Slurp(state_));
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->GetUpdatesBuf, "cursor-2");
  EXPECT_TRUE(st->HandledInBatch.empty());
}

TEST_F(HostWechatTest, RefusedSendIsAFailureWithThePlatformsText) {
  Bind();
  const std::string file = dir_ + "/note.txt";
  std::ofstream(file) << "note";
  StartHost({{"prompt", Json::array({{{"op", "respond"}, {"success", true}},
                                     {{"op", "hostRequest"}, {"id", "hr-1"}, {"method", "send_attachment"},
                                      {"params", {{"path", file}, {"kind", "file"}}}},
                                     {{"op", "waitFor"}, {"command", "host_response"}},
                                     {{"op", "agentEnd"}}})}});
  EXPECT_FALSE(p_.WaitEvent("ready:wechat").is_null());
  ilink_.RefuseSends(-2, "system busy");
  ilink_.PushMessage(Text("dave@im.wechat", 9, "send the note", "ctx-d"));
  for (int i = 0; i < 400 && Slurp(record_).find("hr-1") == std::string::npos; i++) {
    (void)ilink_.WaitSent(1, std::chrono::milliseconds(50));
  }
  const std::string rec = Slurp(record_);
  EXPECT_THAT(rec, HasSubstr("ret=-2 errcode=-2 errmsg=\\\\\\\"system busy\\\\\\\"")) << rec;
  EXPECT_THAT(rec, ::testing::Not(HasSubstr(R"(\"success\":true,\"type\":\"host_response\")"))) << rec;
  for (const auto& m : ilink_.Sent()) EXPECT_NE(m.msg["item_list"][0].value("type", 0), 4) << m.msg.dump();
  Shutdown();
}

TEST_F(HostWechatTest, BadlyTypedSettingsAreAnErrorOfTheChannelNotOfTheHost) {
  Bind();
  // Members the gateway does not know are ignored.
  Json wechat = WechatMember();
  wechat["futureOption"] = Json{{"nested", true}};
  StartHost(kEcho, wechat);
  EXPECT_FALSE(p_.WaitEvent("ready:wechat").is_null());
  ASSERT_TRUE(ilink_.WaitPolls(1));
  // A wrong type on an optional member: the channel reports it, the host
  // keeps running and takes the next update.
  Json bad = WechatMember();
  bad["apiBaseUrl"] = 5;
  ASSERT_TRUE(p_.Send(R"({"type":"config_update","wechat":)" + bad.dump() + "}"));
  Json err = p_.WaitEvent("status:error");
  ASSERT_FALSE(err.is_null()) << ::testing::PrintToString(p_.RawLines());
  EXPECT_THAT(err.dump(), HasSubstr(R"(wechat config: json: cannot unmarshal number into field \"apiBaseUrl\")"));
  EXPECT_FALSE(p_.WaitEvent("log:error:channel settings refused").is_null());
  ASSERT_TRUE(p_.Send(R"({"type":"config_update","wechat":)" + WechatMember().dump() + "}"));
  EXPECT_FALSE(p_.WaitEvent("status:online", 2).is_null()) << ::testing::PrintToString(p_.RawLines());
  ilink_.PushMessage(Text("erin@im.wechat", 11, "still here", "ctx-e"));
  ASSERT_TRUE(ilink_.WaitSent(1, std::chrono::seconds(20))) << ::testing::PrintToString(p_.RawLines());
  EXPECT_THAT(ilink_.Sent()[0].msg.dump(), HasSubstr("echo: still here"));
  Shutdown();
}

}  // namespace
}  // namespace parleyd::host
