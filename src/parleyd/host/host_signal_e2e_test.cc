// End-to-end tests of `parleyd host` with the Signal channel: the real
// program runs the fake signal-cli (discovery, device linking, the managed
// daemon) and the fake agent as the coding agent.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parleyd/httpx/httpx.h"
#include "testing/host_harness/host_process.h"

namespace parleyd::host {
namespace {

using parleyd::hosttest::HostProcess;
using ::testing::HasSubstr;
using base::Json;
namespace fs = std::filesystem;

const std::string kFakeAgent = std::string(PARLEY_BIN_DIR) + "/fake-agent";
const std::string kFakeCLI = std::string(PARLEY_BIN_DIR) + "/fake-signal-cli";
const std::string kUser = "+15551112222";

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class HostSignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kFakeAgent) || !fs::exists(kFakeCLI)) GTEST_SKIP() << "fakes not built";
    dir_ = ::testing::TempDir() + "host-signal-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_ + "/cfg");
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void StartHost(const std::string& script_json) {
    ASSERT_TRUE(p_.Start(std::string(PARLEY_BIN_DIR) + "/parleyd", {{"FAKE_AGENT_SCRIPT_JSON", script_json}}));
    Json signal = {{"cliPath", kFakeCLI}, {"configDir", dir_ + "/cfg"}, {"ownsConfigDir", true},
                   {"allowedNumbers", {kUser}}};
    ASSERT_TRUE(p_.Send(p_.Init(R"("signal":)" + signal.dump() + R"(,"codingAgent":{"bin":)" + Json(kFakeAgent).dump() +
                                "}")));
    ASSERT_FALSE(p_.WaitEvent("log:info:parleyd host ready").is_null()) << p_.Stderr();
  }
  // The endpoint of the nth managed daemon, from its ready log line.
  std::string DaemonEndpoint(size_t nth = 1) {
    Json ready = p_.WaitEvent("log:info:signal-cli daemon ready", nth);
    if (ready.is_null()) return "";
    EXPECT_EQ(ready["fields"]["bin"], kFakeCLI);
    return ready["fields"]["endpoint"].get<std::string>();
  }
  Json Control(const std::string& endpoint, const std::string& path, const Json& body = Json::object()) {
    auto r = http_.PostJSON(base::Background(), endpoint + path, body.dump());
    if (!r.ok() || r->status != 200) return Json();
    return *base::ParseJSON(r->body);
  }
  // The calls the daemon recorded for method, once there are at least n.
  Json CallsOf(const std::string& endpoint, const std::string& method, size_t n) {
    for (int i = 0; i < 2000; i++) {
      auto r = http_.Get(base::Background(), endpoint + "/fake/calls?method=" + method);
      if (r.ok() && r->status == 200) {
        Json calls = *base::ParseJSON(r->body);
        if (calls.size() >= n) return calls;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Json::array();
  }
  Json Message(int64_t ts, const std::string& text) {
    return Json{{"sourceNumber", kUser}, {"sourceUuid", "u-1"}, {"timestamp", ts},
                {"dataMessage", {{"timestamp", ts}, {"message", text}}}};
  }

  std::string dir_;
  HostProcess p_;
  httpx::Client http_;
};

TEST_F(HostSignalTest, LinkConverseReconnectAndLogout) {
  const std::string outfile = dir_ + "/report.txt";
  std::ofstream(outfile) << "REPORT";
  const std::string record = dir_ + "/agent.jsonl";
  StartHost(Json{{"record", record},
                 {"on",
                  {{"prompt",
                    {{{"op", "respond"}, {"success", true}},
                     {{"op", "hostRequest"}, {"id", "hr-1"}, {"method", "send_attachment"},
                      {"params", {{"path", outfile}, {"kind", "file"}, {"caption", "the report"}}}},
                     {{"op", "text"}, {"delta", "pong"}},
                     {{"op", "agentEnd"}}}}}}}
                .dump());
  // No linked account yet: the channel waits for a binding.
  EXPECT_FALSE(p_.WaitEvent("status:awaiting_bind").is_null());
  std::ofstream(dir_ + "/cfg/link.mode") << "ok +15557654321\n";
  ASSERT_TRUE(p_.Send(R"({"type":"signal_bind_start"})"));
  Json qr = p_.WaitEvent("signal_qr");
  EXPECT_EQ(qr["attempt"], 1);
  EXPECT_THAT(qr["uri"].get<std::string>(), ::testing::StartsWith("sgnl://linkdevice?uuid="));
  EXPECT_EQ(p_.WaitEvent("signal_bind_status")["status"], "confirmed");
  EXPECT_EQ(p_.WaitEvent("signal_bound")["account"], "+15557654321");

  // The rebuild runs the managed daemon for the new account.
  const std::string endpoint = DaemonEndpoint();
  ASSERT_FALSE(endpoint.empty()) << ::testing::PrintToString(p_.RawLines()) << p_.Stderr();
  EXPECT_FALSE(p_.WaitEvent("status:online", 1).is_null());
  EXPECT_THAT(Slurp(dir_ + "/cfg/invocations.log"), HasSubstr("-a +15557654321 daemon --http 127.0.0.1:"));

  // A message with an attachment that signal-cli stored in its directory.
  Json first = Message(1700000000100, "hello");
  first["dataMessage"]["attachments"] = Json::array({{{"contentType", "image/png"}, {"filename", "cat.png"}, {"id", "att1"}}});
  ASSERT_FALSE(Control(endpoint, "/fake/push", {{"envelope", first}, {"files", {{"att1", "Q0FU"}}}}).is_null());
  Json sends = CallsOf(endpoint, "send", 2);
  ASSERT_EQ(sends.size(), 2u) << ::testing::PrintToString(p_.RawLines());
  // The agent's file, then its answer quoting the message.
  EXPECT_EQ(sends[0]["params"]["message"], "the report");
  EXPECT_EQ(sends[0]["attachmentSizes"], Json::array({6}));
  EXPECT_EQ(sends[0]["attachmentMime"], Json::array({"text/plain"}));
  EXPECT_EQ(sends[1]["params"]["message"], "pong");
  EXPECT_EQ(sends[1]["params"]["quoteTimestamp"], 1700000000100);
  EXPECT_EQ(sends[1]["params"]["quoteAuthor"], kUser);
  EXPECT_EQ(sends[1]["params"]["account"], "+15557654321");
  // The prompt named the stored image.
  std::string rec = Slurp(record);
  EXPECT_THAT(rec, HasSubstr("1700000000100-0-cat.png"));
  EXPECT_THAT(rec, HasSubstr("hello"));

  // The stream drops; a message sent meanwhile arrives once after the reconnect.
  ASSERT_FALSE(Control(endpoint, "/fake/drop").is_null());
  ASSERT_FALSE(Control(endpoint, "/fake/push", {{"envelope", Message(1700000000200, "again")}}).is_null());
  sends = CallsOf(endpoint, "send", 4);
  ASSERT_EQ(sends.size(), 4u);
  EXPECT_EQ(sends[3]["params"]["quoteTimestamp"], 1700000000200);
  // A stranger is not answered.
  ASSERT_FALSE(Control(endpoint, "/fake/push", {{"envelope", [&] {
                                                   Json m = Message(1700000000300, "intruder");
                                                   m["sourceNumber"] = "+15559999999";
                                                   return m;
                                                 }()}})
                   .is_null());

  // Status reactions name the emoji as signal-cli expects; each message got
  // its marks exactly once.
  Json reactions = CallsOf(endpoint, "sendReaction", 4);
  std::map<int64_t, int> eyes;
  for (const auto& r : reactions) {
    EXPECT_TRUE(r["params"].contains("emoji")) << r.dump();
    if (r["params"]["emoji"] == "👀" && !r["params"].contains("remove")) eyes[r["params"]["targetTimestamp"]]++;
  }
  EXPECT_EQ(eyes, (std::map<int64_t, int>{{1700000000100, 1}, {1700000000200, 1}}));
  EXPECT_EQ(Slurp(record).find("intruder"), std::string::npos);

  // Logout removes the account data the gateway owns and stops the daemon.
  ASSERT_TRUE(p_.Send(R"({"type":"signal_logout"})"));
  EXPECT_EQ(p_.WaitEvent("signal_unbound")["reason"], "user logout");
  EXPECT_FALSE(p_.WaitEvent("status:awaiting_bind", 2).is_null());
  EXPECT_FALSE(fs::exists(dir_ + "/cfg/accounts"));
  ASSERT_TRUE(p_.Send(R"({"type":"shutdown"})"));
  EXPECT_EQ(p_.Wait().code, 0);
}

TEST_F(HostSignalTest, ManagedDaemonExitEndsTheRuntime) {
  std::ofstream(dir_ + "/cfg/accounts") << "+15550001111\n";
  StartHost("{}");
  const std::string endpoint = DaemonEndpoint();
  ASSERT_FALSE(endpoint.empty()) << p_.Stderr();
  EXPECT_FALSE(p_.WaitEvent("ready:signal").is_null());
  (void)Control(endpoint, "/fake/exit?code=3");
  EXPECT_EQ(p_.Wait().code, 1);
  EXPECT_EQ(p_.WaitEvent("status:error")["lastError"], "signal: signal-cli daemon exited: exit status 3");
}

TEST_F(HostSignalTest, LinkFailureIsReported) {
  std::ofstream(dir_ + "/cfg/link.mode") << "fail\n";
  StartHost("{}");
  ASSERT_TRUE(p_.Send(R"({"type":"signal_bind_start"})"));
  Json st = p_.WaitEvent("signal_bind_status");
  EXPECT_EQ(st["status"], "failed");
  EXPECT_THAT(st["error"].get<std::string>(), HasSubstr("signal-cli 无法连接 Signal 服务器"));
  EXPECT_FALSE(p_.WaitEvent("log:error:signal link failed: no device-link URI").is_null());
  ASSERT_TRUE(p_.Send(R"({"type":"shutdown"})"));
  EXPECT_EQ(p_.Wait().code, 0);
}

}  // namespace
}  // namespace parleyd::host
