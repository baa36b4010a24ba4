// End-to-end tests of `parleyd host` with the Slack channel: the real program
// against the local fake Slack (Web API and Socket Mode), with the fake agent
// as the coding agent (skipped while the fake agent is not built).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_slack/fake_slack.h"
#include "testing/host_harness/host_process.h"

namespace parleyd::host {
namespace {

namespace fs = std::filesystem;
using parleyd::hosttest::HostProcess;
using ::testing::HasSubstr;
using Json = base::Json;

const std::string kFakeAgent = std::string(PARLEY_BIN_DIR) + "/fake-agent";

Json DM(const std::string& ts, const std::string& text) {
  return Json{{"type", "message"}, {"channel", "D42"}, {"channel_type", "im"}, {"user", "U42"},
              {"text", text},      {"ts", ts},         {"event_ts", ts}};
}

class HostSlackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kFakeAgent)) GTEST_SKIP() << "fake-agent not built";
    ASSERT_FALSE(slack_.Start());
    record_ = "/tmp/parleyd-slack-e2e-" + std::to_string(::getpid()) + ".jsonl";
    fs::remove(record_);
  }
  void TearDown() override {
    fs::remove(record_);
    slack_.Stop();
  }

  void StartHost(const Json& on, bool wait_connected = true) {
    Json script = {{"record", record_}, {"on", on}};
    ASSERT_TRUE(p_.Start(std::string(PARLEY_BIN_DIR) + "/parleyd", {{"FAKE_AGENT_SCRIPT_JSON", script.dump()}}));
    Json member = {{"botToken", slack_.bot_token()}, {"appToken", slack_.app_token()}, {"apiBaseUrl", slack_.api_url()},
                   {"allowAll", true}};
    ASSERT_TRUE(p_.Send(p_.Init(R"("slack":)" + member.dump() + R"(,"codingAgent":{"bin":)" + Json(kFakeAgent).dump() + "}")));
    ASSERT_FALSE(p_.WaitEvent("log:info:parleyd host ready").is_null()) << p_.Stderr();
    if (wait_connected) {
      ASSERT_TRUE(slack_.WaitConnections(1)) << ::testing::PrintToString(p_.RawLines());
    }
  }

  // Posted texts, in order.
  std::vector<std::string> Posts() {
    std::vector<std::string> out;
    for (const auto& c : slack_.Calls("chat.postMessage")) out.push_back(c.params.value("text", ""));
    return out;
  }
  // Waits until some posted or edited text contains what.
  bool WaitText(const std::string& what, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto calls = slack_.Calls();
      for (const auto& c : calls) {
        if ((c.method == "chat.postMessage" || c.method == "chat.update") &&
            c.params.value("text", "").find(what) != std::string::npos) {
          return true;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !slack_.WaitForAnyCalls(calls.size() + 1, left)) return false;
    }
  }
  std::string Record() {
    std::ifstream f(record_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  size_t Count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = 0; (pos = hay.find(needle, pos)) != std::string::npos; pos += needle.size()) n++;
    return n;
  }
  void Shutdown() {
    ASSERT_TRUE(p_.Send(R"({"type":"shutdown"})"));
    EXPECT_EQ(p_.Wait().code, 0);
    for (const auto& line : p_.RawLines()) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr(slack_.bot_token())));
      EXPECT_THAT(line, ::testing::Not(HasSubstr(slack_.app_token())));
    }
    EXPECT_THAT(p_.Stderr(), ::testing::Not(HasSubstr("SECRET")));
  }

  fake_slack::FakeSlack slack_;
  HostProcess p_;
  std::string record_;
};

TEST_F(HostSlackTest, AnswerIsStreamedAsEditsWithStatusReactions) {
  StartHost({{"prompt", Json::array({{{"op", "respond"}, {"success", true}},
                                     {{"op", "text"}, {"delta", "Hello **there** <!channel>"}},
                                     {{"op", "sleep"}, {"ms", 1500}},
                                     {{"op", "text"}, {"delta", " and more"}},
                                     {{"op", "messageEnd"}},
                                     {{"op", "agentEnd"}}})}});
  slack_.PushEvent(DM("100.000001", "ping"));
  ASSERT_TRUE(WaitText("and more")) << ::testing::PrintToString(p_.RawLines());
  auto posts = slack_.Calls("chat.postMessage");
  ASSERT_FALSE(posts.empty());
  const std::string channel = posts[0].params["channel"];
  EXPECT_EQ(channel, "D42");
  // The first version was posted, later ones edited in place.
  ASSERT_TRUE(slack_.WaitForCalls("chat.update", 1));
  std::string final_text;
  for (const auto& c : slack_.Calls("chat.update")) final_text = c.params.value("text", "");
  EXPECT_EQ(final_text, "Hello *there* &lt;!channel&gt; and more");
  // 👀 while working, ✅ at the end, on the user's message.
  for (int i = 0; i < 200 && !slack_.Reactions("D42", "100.000001").count("white_check_mark"); i++) {
    slack_.WaitForAnyCalls(slack_.Calls().size() + 1, std::chrono::milliseconds(100));
  }
  std::vector<std::string> added;
  for (const auto& c : slack_.Calls("reactions.add")) added.push_back(c.params.value("name", ""));
  EXPECT_THAT(added, ::testing::ElementsAre("eyes", "white_check_mark"));
  EXPECT_EQ(slack_.Reactions("D42", "100.000001"), std::set<std::string>{"white_check_mark"});
  Shutdown();
}

TEST_F(HostSlackTest, ReconnectsLoseAndDoubleNoMessage) {
  StartHost({{"prompt", Json::array({{{"op", "respond"}, {"success", true}},
                                     {{"op", "text"}, {"delta", "echo: $MESSAGE"}},
                                     {{"op", "agentEnd"}}})}});
  slack_.PushEvent(DM("200.000001", "alpha-1"));
  ASSERT_TRUE(WaitText("echo: alpha-1"));
  slack_.PushDisconnect("refresh_requested");
  slack_.PushEvent(DM("200.000002", "beta-2"));
  ASSERT_TRUE(WaitText("echo: beta-2"));
  slack_.PushDrop();
  slack_.PushEvent(DM("200.000003", "gamma-3"));
  ASSERT_TRUE(WaitText("echo: gamma-3"));
  const std::string dropped = slack_.PushEventThenDrop(DM("200.000004", "delta-4"));
  ASSERT_TRUE(WaitText("echo: delta-4"));
  ASSERT_TRUE(slack_.WaitAcked(dropped));
  slack_.PushEvent(DM("200.000005", "omega-5"));
  ASSERT_TRUE(WaitText("echo: omega-5"));
  EXPECT_GE(slack_.connections(), 4u);
  const std::string rec = Record();
  for (const char* word : {"alpha-1", "beta-2", "gamma-3", "delta-4", "omega-5"}) {
    EXPECT_EQ(Count(rec, word), 1u) << word << "\n" << rec;
  }
  EXPECT_FALSE(p_.WaitEvent("log:info:slack socket reconnecting", 1, std::chrono::seconds(0)).is_null());
  Shutdown();
}

TEST_F(HostSlackTest, FilesTravelBothWays) {
  const std::string out_file = "/tmp/parleyd-slack-e2e-out-" + std::to_string(::getpid()) + ".txt";
  std::ofstream(out_file) << "result bytes";
  StartHost({{"prompt", Json::array({{{"op", "respond"}, {"success", true}},
                                     {{"op", "hostRequest"},
                                      {"id", "hr-1"},
                                      {"method", "send_attachment"},
                                      {"params", {{"path", out_file}, {"kind", "file"}, {"caption", "the report <!channel> & co"}}}},
                                     {{"op", "text"}, {"delta", "sent"}},
                                     {{"op", "agentEnd"}}})}});
  Json share = DM("300.000001", "what is this");
  share["subtype"] = "file_share";
  share["files"] = Json::array({Json{{"id", "F9"}, {"name", "shot.png"}, {"mimetype", "image/png"},
                                     {"url_private_download", slack_.AddFile("shot.png", "\x89PNG....")}}});
  slack_.PushEvent(share);
  ASSERT_TRUE(WaitText("sent")) << ::testing::PrintToString(p_.RawLines());
  ASSERT_TRUE(slack_.WaitForCalls("files.completeUploadExternal", 1));
  auto ups = slack_.Uploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_TRUE(ups[0].completed);
  EXPECT_EQ(ups[0].data, "result bytes");
  EXPECT_EQ(ups[0].channel, "D42");
  // The caption is escaped as message text is: it pings nobody.
  EXPECT_EQ(ups[0].initial_comment, "the report &lt;!channel&gt; &amp; co");
  EXPECT_TRUE(slack_.Pings().empty()) << ::testing::PrintToString(slack_.Pings());
  EXPECT_EQ(slack_.downloads(), 1);
  // The agent's prompt names the stored inbound file.
  EXPECT_THAT(Record(), HasSubstr("300.000001-shot.png"));
  Shutdown();
  fs::remove(out_file);
}

// An answer within 40,000 bytes that escaping makes far longer is split
// after escaping: every message within Slack's limits, together the whole
// answer.
TEST_F(HostSlackTest, AnswerLongAfterEscapingIsSplitIntoMessagesSlackAccepts) {
  std::string text;
  while (text.size() < 39000) text += "R&D <x> ";
  StartHost({{"prompt", Json::array({{{"op", "respond"}, {"success", true}},
                                     {{"op", "text"}, {"delta", text}},
                                     {{"op", "messageEnd"}},
                                     {{"op", "agentEnd"}}})}});
  slack_.PushEvent(DM("500.000001", "long one"));
  for (int i = 0; i < 200; i++) {
    auto r = slack_.Reactions("D42", "500.000001");
    if (r.count("white_check_mark") || r.count("x")) break;
    slack_.WaitForAnyCalls(slack_.Calls().size() + 1, std::chrono::milliseconds(100));
  }
  EXPECT_EQ(slack_.Reactions("D42", "500.000001"), std::set<std::string>{"white_check_mark"})
      << ::testing::PrintToString(p_.RawLines());
  auto posted = slack_.Posted("D42");
  ASSERT_GE(posted.size(), 3u);
  std::string shown;
  for (const auto& ts : posted) shown += fake_slack::FakeSlack::Shown(slack_.MessageText("D42", ts));
  EXPECT_EQ(shown, text);
  EXPECT_TRUE(slack_.Pings().empty());
  Shutdown();
}

const Json kEchoScript = {{"prompt", Json::array({{{"op", "respond"}, {"success", true}},
                                                 {{"op", "text"}, {"delta", "echo: $MESSAGE"}},
                                                 {{"op", "agentEnd"}}})}};

// Socket Mode turned off for the app: no reconnecting forever, the channel
// stops with an error that says what to do.
TEST_F(HostSlackTest, SocketModeTurnedOffStopsTheChannelWithAClearError) {
  StartHost(kEchoScript);
  slack_.DisableSocketMode();
  EXPECT_EQ(p_.Wait(std::chrono::seconds(15)).code, 1) << ::testing::PrintToString(p_.RawLines());
  Json err = p_.WaitEvent("status:error");
  EXPECT_THAT(err.value("lastError", ""), HasSubstr("Socket Mode is turned off for this app"));
  EXPECT_THAT(err.value("lastError", ""), HasSubstr("link_disabled"));
  EXPECT_EQ(slack_.refused_connections(), 0u) << "no connection tried after link_disabled";
}

// Too many connections for the app (another program holds the slots): the
// refused connection is closed and the next one tried only after a growing
// wait, never two at once; once a slot is free the channel works.
TEST_F(HostSlackTest, TooManyWebsocketsWaitsBeforeReconnecting) {
  slack_.SetMaxConnections(1);
  slack_.OccupyConnections(1);
  StartHost(kEchoScript, false);
  ASSERT_TRUE(slack_.WaitRefused(3, std::chrono::seconds(15))) << ::testing::PrintToString(p_.RawLines());
  auto t = slack_.refusal_times();
  // Back-off from 1 s with up to half of it random: at least 0.5 s, then 1 s.
  EXPECT_GE(t[1] - t[0], std::chrono::milliseconds(450));
  EXPECT_GE(t[2] - t[1], std::chrono::milliseconds(900));
  slack_.OccupyConnections(0);
  ASSERT_TRUE(slack_.WaitConnections(1, std::chrono::seconds(15)));
  slack_.PushEvent(DM("600.000001", "hi"));
  ASSERT_TRUE(WaitText("echo: hi"));
  EXPECT_EQ(slack_.most_live_connections(), 1u);
  EXPECT_FALSE(p_.WaitEvent("log:warn:slack socket refused: too many connections for this app", 1,
                            std::chrono::seconds(0)).is_null());
  Shutdown();
}

TEST_F(HostSlackTest, StopButtonEndsTheRunningTurn) {
  StartHost({{"prompt", Json::array({{{"op", "respond"}, {"success", true}},
                                     {{"op", "text"}, {"delta", "working"}},
                                     {{"op", "waitFor"}, {"command", "abort"}},
                                     {{"op", "messageEnd"}},
                                     {{"op", "agentEnd"}}})}});
  slack_.PushEvent(DM("400.000001", "long job"));
  // The growing answer carries the stop button.
  std::string value, ts;
  for (int i = 0; i < 100 && value.empty(); i++) {
    for (const auto& c : slack_.Calls()) {
      if (c.method != "chat.postMessage" && c.method != "chat.update") continue;
      Json blocks = Json::parse(c.params.value("blocks", "null"), nullptr, false);
      if (!blocks.is_array()) continue;
      for (const auto& b : blocks) {
        if (b.value("type", "") == "actions") {
          value = b["elements"][0]["value"];
          ts = c.method == "chat.update" ? c.params.value("ts", "") : "";
        }
      }
    }
    if (value.empty()) slack_.WaitForAnyCalls(slack_.Calls().size() + 1, std::chrono::milliseconds(200));
  }
  ASSERT_FALSE(value.empty()) << ::testing::PrintToString(p_.RawLines());
  EXPECT_THAT(value, ::testing::StartsWith("/stop "));
  slack_.PushInteractive({{"type", "block_actions"},
                          {"user", {{"id", "U42"}}},
                          {"channel", {{"id", "D42"}}},
                          {"message", {{"ts", ts.empty() ? "400.000002" : ts}}},
                          {"actions", Json::array({Json{{"action_id", "orlix_btn_0_0"}, {"value", value}}})}});
  ASSERT_TRUE(WaitText("已停止")) << ::testing::PrintToString(p_.RawLines());
  Shutdown();
}

}  // namespace
}  // namespace parleyd::host
