// End-to-end tests of `parleyd host` with the Discord channel: the real
// program against the local fake Discord (REST and gateway), with the fake
// agent as the coding agent (skipped while the fake agent is not built).
#include <sys/utsname.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_discord/fake_discord.h"
#include "testing/host_harness/host_process.h"

namespace parleyd::host {
namespace {

using namespace std::chrono_literals;
using fake_discord::FakeDiscord;
using parleyd::hosttest::HostProcess;
using ::testing::HasSubstr;

const std::string kFakeAgent = std::string(PARLEY_BIN_DIR) + "/fake-agent";

class HostDiscordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kFakeAgent)) GTEST_SKIP() << "fake-agent not built";
    dc_.SetHeartbeatInterval(500ms);
    ASSERT_FALSE(dc_.Start());
    record_ = "/tmp/parleyd-discord-e2e-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".jsonl";
    std::filesystem::remove(record_);
  }
  void TearDown() override { std::filesystem::remove(record_); }

  // Starts the program with the fake agent's "on" handlers; waits for READY.
  void StartHost(const std::string& on_json, bool wait_ready = true) {
    std::string script = R"({"record":)" + base::Json(record_).dump() + R"(,"on":)" + on_json + "}";
    ASSERT_TRUE(p_.Start(std::string(PARLEY_BIN_DIR) + "/parleyd", {{"FAKE_AGENT_SCRIPT_JSON", script}}));
    ASSERT_TRUE(p_.Send(p_.Init(R"("discord":{"botToken":)" + base::Json(dc_.token()).dump() +
                                R"(,"allowedUserIds":["u1"],"apiBaseUrl":)" + base::Json(dc_.api_base()).dump() +
                                R"(},"codingAgent":{"bin":)" + base::Json(kFakeAgent).dump() + "}")));
    if (wait_ready) {
      ASSERT_TRUE(dc_.WaitReadyConnections(1)) << p_.Stderr();
    }
  }
  void Say(const std::string& id, const std::string& text, base::Json attachments = base::Json::array()) {
    base::Json m = dc_.MakeMessage(id, "d1", "u1", text);
    m["attachments"] = std::move(attachments);
    dc_.Dispatch("MESSAGE_CREATE", m);
  }
  // The bot's messages in d1, by content.
  bool WaitMessage(const std::string& content, std::chrono::milliseconds timeout = 15s) {
    return dc_.WaitFor(
        [&] {
          for (const auto& [id, m] : dc_.Messages()) {
            if (m.channel_id == "d1" && m.content == content) return true;
          }
          return false;
        },
        timeout);
  }
  std::string Record() {
    std::ifstream f(record_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  void Shutdown() {
    ASSERT_TRUE(p_.Send(R"({"type":"shutdown"})"));
    EXPECT_EQ(p_.Wait().code, 0);
  }

  FakeDiscord dc_;
  HostProcess p_;
  std::string record_;
};

const char* kEcho =
    R"({"prompt":[{"op":"respond","success":true},{"op":"text","delta":"got "},{"op":"text","delta":"$MESSAGE"},)"
    R"({"op":"messageEnd"},{"op":"agentEnd"}]})";

// A streamed answer through a rate limit: the first send gets 429 and is
// retried; the answer is one message edited in place, with reactions on the
// user's message.
TEST_F(HostDiscordTest, AnswerThroughA429WithEditsAndReactions) {
  StartHost(R"({"prompt":[{"op":"respond","success":true},{"op":"text","delta":"Hel"},{"op":"sleep","ms":300},)"
            R"({"op":"text","delta":"lo @everyone"},{"op":"messageEnd"},{"op":"agentEnd"}]})");
  dc_.Script429("POST", "/channels/d1/messages", 0.2, false, 1);
  Say("m1", "ping");
  ASSERT_TRUE(WaitMessage("Hello @everyone")) << ::testing::PrintToString(p_.RawLines());
  EXPECT_EQ(dc_.rate_limited(), 1);
  EXPECT_EQ(dc_.Messages().size(), 1u) << "one message, edited in place";
  EXPECT_FALSE(dc_.Calls("PATCH", "/channels/d1/messages/").empty());
  for (const auto& c : dc_.Calls("", "/channels/d1/messages")) {
    if (c.method == "POST" || c.method == "PATCH") {
      EXPECT_EQ(c.body["allowed_mentions"], (base::Json{{"parse", base::Json::array()}})) << c.body.dump();
    }
  }
  ASSERT_TRUE(dc_.WaitFor([&] { return dc_.Reactions().count("d1/m1/✅") == 1; }));
  auto puts = dc_.Calls("PUT", "/channels/d1/messages/m1/reactions/");
  ASSERT_FALSE(puts.empty());
  EXPECT_EQ(puts[0].path, "/channels/d1/messages/m1/reactions/👀/@me");
  EXPECT_EQ(dc_.length_required(), 0) << "every bodiless PUT/POST states Content-Length: 0";
  // Identify names the system the program runs on.
  utsname uts{};
  ASSERT_EQ(::uname(&uts), 0);
  std::string sys = uts.sysname;
  for (char& ch : sys) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(dc_.identify_payloads().at(0)["properties"]["os"], sys);
  Shutdown();
  for (const auto& line : p_.RawLines()) EXPECT_THAT(line, ::testing::Not(HasSubstr(dc_.token())));
}

// Nothing sent while the connection was down is lost; an invalidated session
// is replaced by a fresh one.
TEST_F(HostDiscordTest, ResumeAfterADropAndReidentifyAfterInvalidSession) {
  StartHost(kEcho);
  Say("m1", "one");
  ASSERT_TRUE(WaitMessage("got one"));
  dc_.HoldResumes(true);
  dc_.DropConnection();
  ASSERT_TRUE(dc_.WaitFor([&] { return dc_.held_resumes() == 1; }));
  Say("m2", "two");  // while the bot is disconnected
  dc_.HoldResumes(false);
  ASSERT_TRUE(WaitMessage("got two")) << p_.Stderr();
  EXPECT_EQ(dc_.identifies(), 1);

  dc_.SendInvalidSession(false);
  ASSERT_TRUE(dc_.WaitFor([&] { return dc_.identifies() == 2 && dc_.ready_connections() == 3; }));
  Say("m3", "three");
  ASSERT_TRUE(WaitMessage("got three"));
  Shutdown();
  ASSERT_TRUE(dc_.WaitClientCloses(1));
  EXPECT_EQ(dc_.client_closes().back().code, 1000);
}

TEST_F(HostDiscordTest, AttachmentsBothWays) {
  std::string out_file = "/tmp/parleyd-discord-e2e-out-" + std::to_string(::getpid()) + ".txt";
  std::ofstream(out_file) << "agent output";
  StartHost(R"({"prompt":[{"op":"respond","success":true},{"op":"hostRequest","id":"hr-1","method":"send_attachment",)"
            R"("params":{"path":)" + base::Json(out_file).dump() +
            R"(,"kind":"file","caption":"here"}},{"op":"waitFor","command":"host_response"},)"
            R"({"op":"text","delta":"done"},{"op":"messageEnd"},{"op":"agentEnd"}]})");
  Say("m1", "look", base::Json::array({{{"id", "a1"}, {"filename", "pic.png"}, {"content_type", "image/png"},
                                        {"size", 4}, {"url", dc_.ServeFile("pic.png", "\x89PNG")}}}));
  ASSERT_TRUE(WaitMessage("done")) << ::testing::PrintToString(p_.RawLines());
  EXPECT_THAT(Record(), HasSubstr("m1-pic.png"));  // the prompt names the stored file
  bool uploaded = false;
  for (const auto& c : dc_.Calls("POST", "/channels/d1/messages")) {
    if (!c.files.empty() && c.files[0].data == "agent output" && c.body["content"] == "here") uploaded = true;
  }
  EXPECT_TRUE(uploaded);
  Shutdown();
  std::filesystem::remove(out_file);
}

// Discord drops an interaction not answered within three seconds: a press
// is answered at once, also while the message before it is still busy with
// its attachment's download.
TEST_F(HostDiscordTest, PressIsAnsweredWhileAnAttachmentIsStillDownloading) {
  StartHost(kEcho);
  dc_.HoldRequests("GET", "/attachments/");
  Say("m1", "look", base::Json::array({{{"id", "a1"}, {"filename", "big.bin"}, {"size", 5},
                                        {"url", dc_.ServeFile("big.bin", "bytes")}}}));
  ASSERT_TRUE(dc_.WaitFor([&] { return dc_.held() == 1; }));
  dc_.Dispatch("INTERACTION_CREATE", dc_.MakeButtonPress("i1", "d1", "u1", "m0", "/stop 1"));
  EXPECT_TRUE(dc_.WaitForCalls("POST", "/interactions/i1/", 1, 2500ms)) << p_.Stderr();
  EXPECT_EQ(dc_.held(), 1) << "answered while the download was still open";
  dc_.ReleaseHeld();
  ASSERT_TRUE(dc_.WaitFor([&] {
    for (const auto& [id, m] : dc_.Messages()) {
      // The prompt names the stored file, then the text.
      if (m.channel_id == "d1" && m.content.find("m1-big.bin\nlook") != std::string::npos) return true;
    }
    return false;
  }, 15s)) << [&] {
    std::string all;
    for (const auto& [id, m] : dc_.Messages()) all += m.channel_id + ": " + m.content + "\n";
    return all;
  }();
  Shutdown();
}

TEST_F(HostDiscordTest, StopButtonPressEndsTheTurn) {
  StartHost(R"({"prompt":[{"op":"respond","success":true},{"op":"text","delta":"partial"},)"
            R"({"op":"waitFor","command":"abort"},{"op":"messageEnd"},{"op":"agentEnd"}]})");
  Say("m1", "long job");
  std::string button_msg, custom_id;
  ASSERT_TRUE(dc_.WaitFor([&] {
    for (const auto& [id, m] : dc_.Messages()) {
      if (!m.components.empty()) {
        button_msg = id;
        custom_id = m.components[0]["components"][0]["custom_id"];
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(custom_id.rfind("/stop ", 0), 0u) << custom_id;
  dc_.Dispatch("INTERACTION_CREATE", dc_.MakeButtonPress("i1", "d1", "u1", button_msg, custom_id));
  ASSERT_TRUE(dc_.WaitForCalls("POST", "/interactions/i1/", 1));
  EXPECT_EQ(dc_.Calls("POST", "/interactions/i1/")[0].body, (base::Json{{"type", 6}}));
  ASSERT_TRUE(WaitMessage("已停止")) << ::testing::PrintToString(p_.RawLines());
  EXPECT_TRUE(dc_.Messages()[button_msg].components.empty()) << "the button is gone";
  Shutdown();
}

TEST_F(HostDiscordTest, RejectedTokenEndsTheRuntimeWithItsHint) {
  dc_.RefuseIdentify(4004, "Authentication failed.");
  StartHost(kEcho, false);
  EXPECT_EQ(p_.Wait().code, 1);
  base::Json err = p_.WaitEvent("status:error");
  EXPECT_THAT(err.value("lastError", ""), HasSubstr("4004"));
  EXPECT_THAT(err.value("lastError", ""), HasSubstr("bot token rejected"));
  EXPECT_EQ(dc_.identifies(), 1);
  for (const auto& line : p_.RawLines()) EXPECT_THAT(line, ::testing::Not(HasSubstr(dc_.token())));
}

}  // namespace
}  // namespace parleyd::host
