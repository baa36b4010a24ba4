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

#include <sys/stat.h>

#include "parleyd/transport/signal/rpc.h"
#include "testing/fake_signal/fake_signal.h"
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
  // The socket of the nth managed daemon, from its ready log line.
  std::string DaemonEndpoint(size_t nth = 1) {
    Json ready = p_.WaitEvent("log:info:signal-cli daemon ready", nth);
    if (ready.is_null()) return "";
    EXPECT_EQ(ready["fields"]["bin"], kFakeCLI);
    return ready["fields"]["socket"].get<std::string>();
  }
  // A control call to the fake daemon over its socket (null on failure).
  Json Control(const std::string& sock, const std::string& method, const Json& params = Json::object()) {
    base::OJson p = base::OJson::parse(params.dump());
    auto r = signalcli::socketCall(base::Background(), sock, ids_, "test", method, p, std::chrono::seconds(10));
    return r.ok() ? *r : Json();
  }
  // The calls the daemon recorded for method, once there are at least n.
  Json CallsOf(const std::string& sock, const std::string& method, size_t n) {
    for (int i = 0; i < 2000; i++) {
      Json calls = Control(sock, "fakeCalls", {{"method", method}});
      if (calls.is_array() && calls.size() >= n) return calls;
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
  std::atomic<int64_t> ids_{0};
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
  // The daemon listens on a unix socket in a private directory, in manual
  // receive mode, and opens no TCP port (the fake refuses --http).
  EXPECT_THAT(Slurp(dir_ + "/cfg/invocations.log"),
              HasSubstr("-a +15557654321 daemon --socket " + endpoint + " --receive-mode=manual"));
  struct stat st;
  ASSERT_EQ(::stat(fs::path(endpoint).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A message with an attachment that signal-cli stored in its directory.
  Json first = Message(1700000000100, "hello");
  first["dataMessage"]["attachments"] = Json::array({{{"contentType", "image/png"}, {"filename", "cat.png"}, {"id", "att1"}}});
  ASSERT_FALSE(Control(endpoint, "fakePush", {{"envelope", first}, {"files", {{"att1", "Q0FU"}}}}).is_null());
  Json sends = CallsOf(endpoint, "send", 2);
  ASSERT_EQ(sends.size(), 2u) << ::testing::PrintToString(p_.RawLines());
  // The agent's file, then its answer quoting the message.
  EXPECT_EQ(sends[0]["params"]["message"], "the report");
  EXPECT_EQ(sends[0]["attachmentSizes"], Json::array({6}));
  EXPECT_EQ(sends[0]["attachmentMime"], Json::array({"text/plain"}));
  EXPECT_EQ(sends[0]["attachmentNames"], Json::array({"report.txt"}));
  EXPECT_EQ(sends[1]["params"]["message"], "pong");
  EXPECT_EQ(sends[1]["params"]["quoteTimestamp"], 1700000000100);
  EXPECT_EQ(sends[1]["params"]["quoteAuthor"], kUser);
  EXPECT_EQ(sends[1]["params"]["account"], "+15557654321");
  // The prompt named the stored image.
  std::string rec = Slurp(record);
  EXPECT_THAT(rec, HasSubstr("1700000000100-0-cat.png"));
  EXPECT_THAT(rec, HasSubstr("hello"));

  // The stream drops; a message sent meanwhile arrives once after the reconnect.
  (void)Control(endpoint, "fakeDrop");
  ASSERT_FALSE(Control(endpoint, "fakePush", {{"envelope", Message(1700000000200, "again")}}).is_null());
  sends = CallsOf(endpoint, "send", 4);
  ASSERT_EQ(sends.size(), 4u);
  EXPECT_EQ(sends[3]["params"]["quoteTimestamp"], 1700000000200);
  // A stranger is not answered.
  ASSERT_FALSE(Control(endpoint, "fakePush", {{"envelope", [&] {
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

  // The owner writes in Note to Self from the phone (a sync transcript to the
  // account itself): a prompt, answered into Note to Self. A transcript of
  // the owner writing to somebody else is not.
  auto transcript = [&](int64_t ts, const std::string& to, const std::string& text) {
    return Json{{"sourceNumber", "+15557654321"}, {"timestamp", ts},
                {"syncMessage", {{"sentMessage", {{"destination", to}, {"destinationNumber", to},
                                                  {"timestamp", ts}, {"message", text}}}}}};
  };
  ASSERT_FALSE(Control(endpoint, "fakePush", {{"envelope", transcript(1700000000400, kUser, "private chat")}}).is_null());
  ASSERT_FALSE(
      Control(endpoint, "fakePush", {{"envelope", transcript(1700000000500, "+15557654321", "note to self")}}).is_null());
  sends = CallsOf(endpoint, "send", 6);
  ASSERT_EQ(sends.size(), 6u);
  EXPECT_EQ(sends[5]["params"]["recipient"], Json::array({"+15557654321"}));
  EXPECT_EQ(sends[5]["params"]["quoteTimestamp"], 1700000000500);
  EXPECT_EQ(Slurp(record).find("private chat"), std::string::npos);
  EXPECT_THAT(Slurp(record), HasSubstr("note to self"));
  // Every reaction named its message's author (signal-cli fails without).
  for (const auto& r : CallsOf(endpoint, "sendReaction", 1)) EXPECT_TRUE(r["params"].contains("targetAuthor")) << r.dump();

  // Logout stops the daemon (which holds the account), removes the account
  // from signal-cli and then the directory the gateway owns.
  ASSERT_TRUE(p_.Send(R"({"type":"signal_logout"})"));
  EXPECT_EQ(p_.WaitEvent("signal_unbound")["reason"], "user logout");
  EXPECT_FALSE(p_.WaitEvent("status:awaiting_bind", 2).is_null());
  EXPECT_FALSE(p_.WaitEvent("log:info:signal logout: removed the account from signal-cli").is_null());
  // (The rebuild's listAccounts may create the directory afresh: empty.)
  EXPECT_FALSE(fs::exists(dir_ + "/cfg/link.mode"));
  EXPECT_FALSE(fs::exists(dir_ + "/cfg/accounts"));
  EXPECT_FALSE(fs::exists(fs::path(endpoint).parent_path()));
  ASSERT_TRUE(p_.Send(R"({"type":"shutdown"})"));
  EXPECT_EQ(p_.Wait().code, 0);
}

TEST_F(HostSignalTest, ManagedDaemonExitEndsTheRuntime) {
  std::ofstream(dir_ + "/cfg/accounts") << "+15550001111\n";
  StartHost("{}");
  const std::string endpoint = DaemonEndpoint();
  ASSERT_FALSE(endpoint.empty()) << p_.Stderr();
  EXPECT_FALSE(p_.WaitEvent("ready:signal").is_null());
  (void)Control(endpoint, "fakeExit", {{"code", 3}});
  EXPECT_EQ(p_.Wait().code, 1);
  EXPECT_EQ(p_.WaitEvent("status:error")["lastError"], "signal: signal-cli daemon exited: exit status 3");
}

// A daemon the user runs (an endpoint): HTTP, whose event stream writes
// plain {"envelope", "account"} data as signal-cli's HTTP daemon does.
TEST_F(HostSignalTest, ExternalHTTPDaemonEventsAreAnswered) {
  fake_signal::FakeSignalDaemon daemon({"+15550001111", "", nullptr});
  ASSERT_FALSE(daemon.Start());
  ASSERT_TRUE(p_.Start(std::string(PARLEY_BIN_DIR) + "/parleyd",
                       {{"FAKE_AGENT_SCRIPT_JSON",
                         Json{{"on", {{"prompt", {{{"op", "respond"}, {"success", true}},
                                                  {{"op", "text"}, {"delta", "pong"}},
                                                  {{"op", "agentEnd"}}}}}}}.dump()}}));
  Json signal = {{"endpoint", daemon.base_url()}, {"account", "+15550001111"}, {"allowedNumbers", {kUser}}};
  ASSERT_TRUE(p_.Send(p_.Init(R"("signal":)" + signal.dump() + R"(,"codingAgent":{"bin":)" + Json(kFakeAgent).dump() +
                              "}")));
  EXPECT_FALSE(p_.WaitEvent("status:online").is_null()) << p_.Stderr();
  ASSERT_TRUE(daemon.WaitForStreams(1));
  daemon.PushEnvelope(Message(1700000000600, "over http"));
  ASSERT_TRUE(daemon.WaitForCalls("send", 1));
  auto sends = daemon.Calls("send");
  EXPECT_EQ(sends[0].params["message"], "pong");
  EXPECT_EQ(sends[0].params["quoteTimestamp"], 1700000000600);
  ASSERT_TRUE(daemon.WaitForCalls("sendReaction", 1));
  EXPECT_EQ(daemon.Calls("sendReaction")[0].params["targetAuthor"], kUser);
  ASSERT_TRUE(p_.Send(R"({"type":"shutdown"})"));
  EXPECT_EQ(p_.Wait().code, 0);
  daemon.Stop();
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
