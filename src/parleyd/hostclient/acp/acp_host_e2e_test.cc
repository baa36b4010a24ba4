// `parleyd host` (the real program) with an ACP coding agent: the desktop
// app's "codingAgent" with "protocol": "acp" over the fake Telegram Bot API.
// Host mode starts one agent process per turn, so the second turn resumes the
// session with session/load.
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/acp_support/acp_support.h"
#include "testing/fake_telegram/fake_telegram.h"
#include "testing/host_harness/host_process.h"
#include "testing/recording_transport/recording_transport.h"

namespace parleyd::hostclient::acp {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(AcpHostTest, TurnsRunOnTheStoredSessionAcrossAgentProcesses) {
  if (std::string why = testing_acp::Unavailable(); !why.empty()) GTEST_SKIP() << "ACP tests skipped: " << why;
  char tmpl[] = "/tmp/acp_host_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string state = tmpl;
  fake_telegram::FakeTelegram tg;
  ASSERT_FALSE(tg.Start());
  tg.SetLongPollCap(std::chrono::milliseconds(200));
  hosttest::HostProcess p;
  ASSERT_TRUE(p.Start(std::string(PARLEY_BIN_DIR) + "/parleyd", {}));
  base::Json agent{{"bin", "node"},
                   {"prefixArgs", {testing_acp::AgentScript(), "--state", state}},
                   {"protocol", "acp"}};
  ASSERT_TRUE(p.Send(p.Init(R"("telegram":{"botToken":)" + base::Json(tg.token()).dump() + R"(,"baseUrl":)" +
                            base::Json(tg.base_url()).dump() + R"(,"allowedUserIds":[42]},"codingAgent":)" +
                            agent.dump())));
  base::Json configured = p.WaitEvent("log:info:coding-agent binary configured by parent");
  EXPECT_EQ(configured["fields"]["protocol"], "acp");
  ASSERT_TRUE(tg.WaitForPollWaiting());
  auto say = [&](int id, const std::string& text) {
    tg.PushUpdate({{"message",
                    {{"message_id", id},
                     {"from", {{"id", 42}, {"is_bot", false}, {"username", "u"}}},
                     {"chat", {{"id", 42}, {"type", "private"}}},
                     {"text", text}}}});
  };
  say(7, "whoami");
  base::Json patch = p.WaitEvent("state_patch");
  ASSERT_FALSE(patch.is_null()) << p.Stderr();
  const std::string session = patch["sessionPath"];
  EXPECT_THAT(session, StartsWith("sess-"));
  ASSERT_TRUE(tg.WaitForCalls("sendMessage", 1));
  say(8, "whoami");
  ASSERT_TRUE(tg.WaitForCalls("sendMessage", 2));
  ASSERT_TRUE(fakes::Eventually([&] {
    for (const auto& c : tg.Calls("sendMessage")) {
      if (c.params.dump().find("history=1") != std::string::npos) return true;
    }
    for (const auto& c : tg.Calls("editMessageText")) {
      if (c.params.dump().find("history=1") != std::string::npos) return true;
    }
    return false;
  }));
  std::string all;
  for (const auto& c : tg.Calls("sendMessage")) all += c.params.dump();
  for (const auto& c : tg.Calls("editMessageText")) all += c.params.dump();
  EXPECT_THAT(all, HasSubstr("session=" + session));
  EXPECT_THAT(all, ::testing::Not(HasSubstr("replayed")));
  ASSERT_TRUE(p.Send(R"({"type":"shutdown"})"));
  EXPECT_EQ(p.Wait().code, 0);
  std::filesystem::remove_all(state);
}

}  // namespace
}  // namespace parleyd::hostclient::acp
