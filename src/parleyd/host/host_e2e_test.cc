// End-to-end tests of `parleyd host`: the real program, frames on its standard
// input, events read from its standard output.
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/line_reader.h"
#include "base/process.h"
#include "testing/host_harness/host_process.h"

namespace parleyd::host {
namespace {

using parleyd::hosttest::HostProcess;

TEST(HostE2ETest, FirstFrameMustBeInit) {
  HostProcess p;
  ASSERT_TRUE(p.Start());
  p.Send(R"({"type":"shutdown"})");
  auto st = p.Wait();
  EXPECT_EQ(st.code, 1);
  EXPECT_EQ(p.Stderr(), "parleyd host: first frame must be init, got *hostproto.ShutdownFrame\n");
  EXPECT_TRUE(p.Labels().empty());
}

TEST(HostE2ETest, StartUpBuildErrorExitsOne) {
  HostProcess p;
  ASSERT_TRUE(p.Start());
  p.Send(p.Init(R"("wechat":{"enabled":false})"));
  auto st = p.Wait();
  EXPECT_EQ(st.code, 1);
  EXPECT_EQ(p.Stderr(), "parleyd host: build spec selects no transport\n");
  EXPECT_EQ(p.Labels(), (std::vector<std::string>{"log:error:build transport"}));
}

TEST(HostE2ETest, AwaitingBindServesFramesUntilStdinCloses) {
  HostProcess p;
  ASSERT_TRUE(p.Start());
  // A Feishu object without credentials: selected, not bound yet.
  p.Send(p.Init(R"("feishu":{"appId":""})"));
  base::Json ready = p.WaitEvent("log:info:parleyd host ready");
  EXPECT_EQ(ready["fields"]["awaitingBind"], true);
  EXPECT_EQ(p.Labels(),
            (std::vector<std::string>{"ready:placeholder", "status:awaiting_bind", "log:info:parleyd host ready"}));
  p.Send(R"({"type":"wechat_logout"})");
  p.WaitEvent("log:warn:wechat_logout ignored: wechat not active");
  p.Send(R"({"type":"config_update"})");
  p.WaitEvent("log:warn:config_update with empty body, ignored");
  p.Send(R"({"type":"config_update","slack":{"botToken":"xoxb"}})");
  base::Json st = p.WaitEvent("status:error");
  EXPECT_EQ(st["lastError"], "slack config missing botToken/appToken");
  p.CloseStdin();
  auto exit = p.Wait();
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(p.WaitEvent("log:info:shutting down")["fields"]["reason"], "stdin closed");
  EXPECT_EQ(p.Stderr(), "");
  // Every line on standard output is one JSON frame.
  for (const auto& raw : p.RawLines()) EXPECT_TRUE(base::ParseJSON(raw).ok()) << raw;
}

TEST(HostE2ETest, UndecodableLineEndsInputWithExitZero) {
  HostProcess p;
  ASSERT_TRUE(p.Start());
  p.Send(p.Init(R"("feishu":{})"));
  p.WaitEvent("ready:placeholder");
  p.Send("{not json");
  auto exit = p.Wait();
  EXPECT_EQ(exit.code, 0);
  EXPECT_THAT(p.WaitEvent("log:error:stdin reader error")["fields"]["err"].get<std::string>(),
              ::testing::StartsWith("hostproto: parse envelope: "));
  EXPECT_EQ(p.WaitEvent("log:info:shutting down")["fields"]["reason"], "stdin error");
}

}  // namespace
}  // namespace parleyd::host
