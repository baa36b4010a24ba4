// In-process tests of the host runtime (testing/host_harness/runtime_harness.h:
// frames in through a pipe, events out through a pipe, with a fake channel
// table, fake bind coordinators and a fake conversation core).
#include "parleyd/host/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/host_harness/runtime_harness.h"

namespace parleyd::host {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using std::chrono::milliseconds;
using namespace hosttest;  // the harness: HostHarness and its fakes

const std::string kCwd = R"("conversationCwd":"/tmp/conv")";

std::string InitWith(const std::string& members) { return R"({"type":"init",)" + kCwd + "," + members + "}"; }

// ---- start-up failures ------------------------------------------------------

struct InitFailureCase {
  const char* name;
  std::vector<std::string> lines;
  bool close_input;
  std::string diag;
};

class InitFailureTest : public HostHarness, public ::testing::WithParamInterface<InitFailureCase> {};

TEST_P(InitFailureTest, ExitsOneWithDiagnosticAndNoEvents) {
  const auto& c = GetParam();
  opts_.init_timeout = milliseconds(200);
  Start();
  for (const auto& l : c.lines) Send(l);
  if (c.close_input) CloseInput();
  hostResult r = Finish();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(Diag(), c.diag);
  EXPECT_TRUE(RawLines().empty()) << Raw(0);
  EXPECT_EQ(core_, nullptr);  // nothing was built
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InitFailureTest,
    ::testing::Values(
        InitFailureCase{"timeout", {}, false, "parleyd host: init frame timeout after 200ms\n"},
        InitFailureCase{"closed", {}, true, "parleyd host: stdin closed before init frame\n"},
        InitFailureCase{"empty_lines_then_closed", {"", ""}, true, "parleyd host: stdin closed before init frame\n"},
        InitFailureCase{"shutdown_first",
                        {R"({"type":"shutdown"})"},
                        false,
                        "parleyd host: first frame must be init, got *hostproto.ShutdownFrame\n"},
        InitFailureCase{"undecodable",
                        {R"({"type":"hello"})"},
                        false,
                        "parleyd host: read init: hostproto: unknown inbound type \"hello\"\n"},
        InitFailureCase{"no_cwd",
                        {R"({"type":"init","telegram":{"botToken":"t"}})"},
                        false,
                        "parleyd host: init frame missing conversationCwd\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostHarness, BuildErrorAtStartUpShutsThePoolAndExitsOne) {
  Start();
  Send(InitWith(R"("wechat":{"enabled":false})"));
  hostResult r = Finish();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(Diag(), "parleyd host: build spec selects no transport\n");
  EXPECT_EQ(Labels(), (std::vector<std::string>{"log:error:build transport"}));
  EXPECT_EQ(Ev(0)["fields"], (base::Json{{"err", "build spec selects no transport"}}));
  EXPECT_THAT(calls_.Get(), Contains("core:shutdown-pool"));
}

// ---- start-up order, state, agent settings ----------------------------------

TEST_F(HostHarness, StartUpOrderThenStdinClosed) {
  Start();
  Send(InitWith(
      R"("telegram":{"botToken":"t1"},)"
      R"("codingAgent":{"bin":"/opt/agent","prefixArgs":["cli.js"],"runAsNode":true,"packageDir":"/pkg","serverUrl":"http://s"},)"
      R"("state":[{"userId":"u1","chatId":"c1","sessionPath":"/s1","updatedAt":"2026-01-02T03:04:05Z"},{"userId":"u2","chatId":"c2"}])"));
  base::Json ready = WaitEvent("log:info:parleyd host ready");
  EXPECT_EQ(Labels(), (std::vector<std::string>{"log:info:coding-agent binary configured by parent", "status:connecting",
                                                "ready:telegram", "status:online", "log:info:parleyd host ready"}));
  EXPECT_EQ(Raw(2), R"({"type":"ready","version":"test","transport":"telegram"})");
  EXPECT_EQ(Raw(1), std::string(R"({"type":"status","transport":"connecting","time":")") + kNowText + "\"}");
  EXPECT_EQ(ready["fields"], (base::Json{{"transport", "telegram"},
                                         {"version", "test"},
                                         {"conversationCwd", "/tmp/conv"},
                                         {"state", 2},
                                         {"awaitingBind", false}}));
  EXPECT_EQ(Ev(0)["fields"], (base::Json{{"bin", "/opt/agent"},
                                              {"prefixArgs", {"cli.js"}},
                                              {"runAsNode", true},
                                              {"packageDir", "/pkg"},
                                              {"serverUrl", "http://s"}}));

  // What the conversation core was given.
  ASSERT_NE(core_, nullptr);
  const hostCoreConfig& cfg = core_->cfg;
  EXPECT_EQ(cfg.ConversationCwd, "/tmp/conv");
  EXPECT_EQ(cfg.Agent.Bin, "/opt/agent");
  EXPECT_EQ(cfg.Agent.BinPrefixArgs, (std::vector<std::string>{"cli.js"}));
  EXPECT_EQ(cfg.Agent.SessionDir, "/tmp/conv/.orlix/sessions");
  EXPECT_EQ(cfg.Agent.MemoryFile, "/tmp/conv/MEMORY.md");
  EXPECT_TRUE(cfg.Agent.EnableHostBridge);
  EXPECT_TRUE(cfg.Agent.MemoryMode);
  EXPECT_EQ(cfg.Agent.ExtraEnv, (std::map<std::string, std::string>{{"ELECTRON_RUN_AS_NODE", "1"},
                                                                    {"ORLIX_PACKAGE_DIR", "/pkg"},
                                                                    {"ORLIX_SERVER_URL", "http://s"}}));
  ASSERT_EQ(cfg.State.size(), 2u);
  EXPECT_EQ(base::FormatRFC3339(cfg.State[0].UpdatedAt), "2026-01-02T03:04:05Z");
  EXPECT_EQ(base::FormatRFC3339(cfg.State[1].UpdatedAt), kNowText);  // unknown: now

  // A stored session reaches the desktop app as a state patch.
  cfg.OnPatch(hostproto::StatePatchEvent{"u1", "c1", "/s/new.jsonl", FixedNow()});
  WaitEvent("state_patch");
  EXPECT_EQ(LastRaw(), std::string(R"({"type":"state_patch","userId":"u1","chatId":"c1","sessionPath":"/s/new.jsonl","updatedAt":")") +
                             kNowText + "\"}");

  CloseInput();
  hostResult r = Finish();
  EXPECT_EQ(r.code, 0);
  base::Json bye = WaitEvent("log:info:shutting down");
  EXPECT_EQ(bye["fields"], (base::Json{{"reason", "stdin closed"}}));
  // transport stopped, then router, then pool
  int stop = calls_.IndexOf("stop:t1"), router = calls_.IndexOf("core:shutdown-router"),
      pool = calls_.IndexOf("core:shutdown-pool");
  EXPECT_GE(stop, 0);
  EXPECT_LT(stop, router);
  EXPECT_LT(router, pool);
  EXPECT_LT(calls_.IndexOf("core:router:telegram"), calls_.IndexOf("start:t1"));
  EXPECT_EQ(Diag(), "");
}

TEST_F(HostHarness, NoCodingAgentLeavesClientDefaults) {
  Start();
  Send(InitWith(R"("telegram":{"botToken":"t1"},"codingAgent":{"bin":"","runAsNode":true})"));
  WaitEvent("log:info:parleyd host ready");
  EXPECT_EQ(Count("log:info:coding-agent binary configured by parent"), 0u);
  EXPECT_EQ(core_->cfg.Agent.Bin, "");
  EXPECT_TRUE(core_->cfg.Agent.ExtraEnv.empty());
  Send(R"({"type":"shutdown"})");
  EXPECT_EQ(Finish().code, 0);
  EXPECT_EQ(WaitEvent("log:info:shutting down")["fields"]["reason"], "shutdown frame");
}

// ---- awaiting a binding, frame routing ----------------------------------------

TEST_F(HostHarness, AwaitingBindThenBindingRebuilds) {
  coordinatorKinds_ = {"wechat"};
  syncing_ = true;
  Start();
  Send(InitWith(R"("wechat":{"enabled":true,"statePath":"/st/wechat.json"})"));
  base::Json ready = WaitEvent("log:info:parleyd host ready");
  EXPECT_EQ(Labels(),
            (std::vector<std::string>{"ready:placeholder", "status:awaiting_bind", "log:info:parleyd host ready"}));
  EXPECT_EQ(ready["fields"]["awaitingBind"], true);
  ASSERT_TRUE(calls_.WaitFor("coord:new:wechat"));

  Send(R"({"type":"wechat_bind_start"})");
  Send(R"({"type":"feishu_logout"})");
  Send(R"({"type":"signal_bind_start"})");
  Send(R"({"type":"whatsapp_bind_start"})");
  Send(InitWith(R"("telegram":{"botToken":"x"})"));
  base::Json unknown = WaitEvent("log:warn:unknown frame");
  EXPECT_THAT(unknown["fields"]["type"].get<std::string>(), HasSubstr("WhatsappBindStartFrame"));
  WaitEvent("log:warn:ignoring duplicate init frame");
  EXPECT_EQ(Count("log:warn:feishu_logout ignored: feishu not active"), 1u);
  EXPECT_EQ(Count("log:warn:signal_bind_start ignored: signal not active"), 1u);
  EXPECT_TRUE(calls_.WaitFor("coord:wechat:start"));

  // The binding succeeds and asks for a rebuild.
  wechatBound_ = true;
  Coord(0)->Bound();
  WaitEvent("log:info:transport (re)started");
  EXPECT_TRUE(calls_.WaitFor("coord:wechat:sync"));
  EXPECT_EQ(LabelsWithPrefix("status:"),
            (std::vector<std::string>{"status:awaiting_bind", "status:connecting", "status:online"}));
  EXPECT_EQ(WaitEvent("log:info:transport (re)started")["fields"], (base::Json{{"transport", "wechat"}}));
  EXPECT_TRUE(calls_.WaitFor("start:wechat"));
  EXPECT_THAT(calls_.Get(), Contains("core:set:wechat"));

  Send(R"({"type":"shutdown"})");
  EXPECT_EQ(Finish().code, 0);
  EXPECT_EQ(Count("log:info:transport (re)started"), 1u);
}

TEST_F(HostHarness, LogoutRebuildsOnSuccessAndLogsFailure) {
  coordinatorKinds_ = {"wechat"};
  wechatBound_ = true;
  Start();
  Send(InitWith(R"("wechat":{"enabled":true})"));
  WaitEvent("log:info:parleyd host ready");
  ASSERT_TRUE(calls_.WaitFor("coord:new:wechat"));
  auto coord = Coord(0);
  coord->on_logout = [] { return base::Error::New("state file locked"); };

  Send(R"({"type":"wechat_logout"})");
  base::Json failed = WaitEvent("log:error:logout failed");
  EXPECT_EQ(failed["fields"], (base::Json{{"channel", "wechat"}, {"err", "state file locked"}}));

  coord->on_logout = [this] {
    wechatBound_ = false;
    return base::Error();
  };
  Send(R"({"type":"wechat_logout"})");
  base::Json awaiting = WaitEvent("log:info:transport awaiting bind");
  EXPECT_EQ(awaiting["fields"], (base::Json{{"channel", "wechat"}}));
  EXPECT_EQ(LabelsWithPrefix("status:"),
            (std::vector<std::string>{"status:connecting", "status:online", "status:awaiting_bind"}));
  EXPECT_EQ(calls_.IndexOf("coord:wechat:logout:user logout") >= 0, true);
  EXPECT_LT(calls_.IndexOf("stop:wechat"), calls_.IndexOf("core:set:placeholder"));
  CloseInput();
  EXPECT_EQ(Finish().code, 0);
}

// ---- configuration updates -----------------------------------------------------

TEST_F(HostHarness, ConfigUpdateRebuilds) {
  Start();
  Send(InitWith(R"("telegram":{"botToken":"t1"})"));
  WaitEvent("log:info:parleyd host ready");
  ASSERT_TRUE(calls_.WaitFor("start:t1"));

  Send(R"({"type":"config_update","telegram":{"botToken":"t2"}})");
  WaitEvent("log:info:transport (re)started");
  ASSERT_TRUE(calls_.WaitFor("start:t2"));
  // old cancelled (its Start returned), stopped, then the new one made current and started
  EXPECT_LT(calls_.IndexOf("stop:t1"), calls_.IndexOf("core:set:telegram"));
  EXPECT_LT(calls_.IndexOf("core:set:telegram"), calls_.IndexOf("start:t2"));
  EXPECT_EQ(LabelsWithPrefix("status:"), (std::vector<std::string>{"status:connecting", "status:online",
                                                                   "status:connecting", "status:online"}));

  Send(R"({"type":"config_update"})");
  WaitEvent("log:warn:config_update with empty body, ignored");

  Send(R"({"type":"config_update","telegram":{"botToken":"bad"}})");
  base::Json err = WaitEvent("log:error:rebuild transport");
  EXPECT_EQ(err["fields"], (base::Json{{"err", "bad token"}}));
  base::Json st = WaitEvent("status:error");
  EXPECT_EQ(st["lastError"], "bad token");
  EXPECT_TRUE(calls_.WaitFor("core:set:placeholder"));

  Send(R"({"type":"config_update","telegram":{"botToken":"notbound"}})");
  WaitEvent("status:awaiting_bind");
  EXPECT_EQ(WaitEvent("log:info:transport awaiting bind")["fields"], (base::Json{{"channel", ""}}));

  Send(R"({"type":"shutdown"})");
  EXPECT_EQ(Finish().code, 0);
  EXPECT_EQ(Count("status:offline"), 0u);
}

TEST_F(HostHarness, ConfigUpdateAdoptsOrReplacesTheCoordinator) {
  coordinatorKinds_ = {"feishu", "wechat"};
  Start();
  Send(InitWith(R"("feishu":{"appId":""},"telegram":{"botToken":"notbound"})"));
  WaitEvent("log:info:parleyd host ready");
  Send(R"({"type":"config_update","feishu":{"appId":"a"}})");
  ASSERT_TRUE(calls_.WaitFor("coord:feishu:adopt"));
  Send(R"({"type":"config_update","wechat":{"enabled":true}})");
  ASSERT_TRUE(calls_.WaitFor("coord:new:wechat"));
  EXPECT_LT(calls_.IndexOf("coord:feishu:cancel"), calls_.IndexOf("coord:new:wechat"));
  Send(R"({"type":"feishu_bind_start"})");
  WaitEvent("log:warn:feishu_bind_start ignored: feishu not active");
  Send(R"({"type":"telegram_bind_start"})");  // undecodable: ends the input
  EXPECT_EQ(Finish().code, 0);
  EXPECT_EQ(WaitEvent("log:error:stdin reader error")["fields"]["err"],
            "hostproto: unknown inbound type \"telegram_bind_start\"");
  EXPECT_EQ(WaitEvent("log:info:shutting down")["fields"]["reason"], "stdin error");
}

TEST_F(HostHarness, TransportIgnoringCancellationGetsTheStopWait) {
  ignoreCtx_ = true;  // Start returns only when Stop is called
  opts_.stop_wait = milliseconds(50);
  Start();
  Send(InitWith(R"("telegram":{"botToken":"t1"})"));
  WaitEvent("log:info:parleyd host ready");
  ASSERT_TRUE(calls_.WaitFor("start:t1"));
  Send(R"({"type":"config_update","telegram":{"botToken":"t2"}})");
  WaitEvent("log:warn:previous transport did not stop in 50ms");
  WaitEvent("log:info:transport (re)started");
  // The new transport's Start runs on its own thread: wait until it is called.
  ASSERT_TRUE(calls_.WaitFor("start:t2"));
  EXPECT_LT(calls_.IndexOf("stop:t1"), calls_.IndexOf("start:t2"));
  CloseInput();
  hostResult r = Finish();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.abandoned, 0);
}

// ---- the transport ending --------------------------------------------------------

TEST_F(HostHarness, WechatSessionTimeoutFallsBackToAwaitingBind) {
  coordinatorKinds_ = {"wechat"};
  wechatBound_ = true;
  Start();
  Send(InitWith(R"("wechat":{"enabled":true})"));
  WaitEvent("log:info:parleyd host ready");
  ASSERT_TRUE(calls_.WaitFor("start:wechat"));
  T("wechat")->Finish(base::Error::Wrap("wechat poll", SessionTimeout()));
  base::Json warn = WaitEvent("log:warn:wechat session expired, awaiting re-bind");
  EXPECT_EQ(warn["fields"]["err"], "wechat poll: ilink: bot session timeout, re-login required");
  WaitEvent("status:awaiting_bind");
  EXPECT_TRUE(calls_.WaitFor("coord:wechat:logout:session timeout"));
  EXPECT_TRUE(calls_.WaitFor("core:set:placeholder"));

  // Still serving frames: a new binding brings the channel back.
  Send(R"({"type":"wechat_bind_start"})");
  ASSERT_TRUE(calls_.WaitFor("coord:wechat:start"));
  Coord(0)->Bound();
  WaitEvent("log:info:transport (re)started");
  Send(R"({"type":"shutdown"})");
  EXPECT_EQ(Finish().code, 0);
  EXPECT_EQ(Count("status:error"), 0u);
}

TEST_F(HostHarness, SessionTimeoutFailureIsLoggedWhenClearFails) {
  coordinatorKinds_ = {"wechat"};
  wechatBound_ = true;
  Start();
  Send(InitWith(R"("wechat":{"enabled":true})"));
  ASSERT_TRUE(calls_.WaitFor("start:wechat"));
  ASSERT_TRUE(calls_.WaitFor("coord:new:wechat"));
  Coord(0)->on_logout = [] { return base::Error::New("remove state: permission denied"); };
  T("wechat")->Finish(SessionTimeout());
  EXPECT_EQ(WaitEvent("log:error:wechat clear after session timeout failed")["fields"]["err"],
            "remove state: permission denied");
  WaitEvent("status:awaiting_bind");
  CloseInput();
  EXPECT_EQ(Finish().code, 0);
}

struct StopCase {
  const char* name;
  base::Error err;
  bool session_timeout_without_wechat;
  int code;
  std::vector<std::string> tail;
};

class TransportStopTest : public HostHarness, public ::testing::WithParamInterface<StopCase> {};

TEST_P(TransportStopTest, EndsTheRuntime) {
  const auto& c = GetParam();
  Start();
  Send(InitWith(R"("telegram":{"botToken":"t1"})"));
  ASSERT_TRUE(calls_.WaitFor("start:t1"));
  WaitEvent("log:info:parleyd host ready");
  T("t1")->Finish(c.err);
  hostResult r = Finish();
  EXPECT_EQ(r.code, c.code);
  auto labels = Labels();
  ASSERT_GE(labels.size(), c.tail.size());
  EXPECT_EQ(std::vector<std::string>(labels.end() - long(c.tail.size()), labels.end()), c.tail);
  EXPECT_EQ(WaitEvent("log:info:shutting down")["fields"]["reason"], "transport stopped");
  if (c.code == 1) {
    EXPECT_EQ(WaitEvent("status:error")["lastError"], c.err.message());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransportStopTest,
    ::testing::Values(
        StopCase{"error", base::Error::New("telegram: unauthorized"), false, 1,
                 {"log:error:transport stopped with error", "status:error", "log:info:shutting down"}},
        // Without a WeChat coordinator the iLink timeout is an ordinary failure.
        StopCase{"session_timeout_without_wechat", SessionTimeout(), true, 1,
                 {"log:error:transport stopped with error", "status:error", "log:info:shutting down"}},
        StopCase{"clean", base::Error(), false, 0, {"status:offline", "log:info:shutting down"}},
        StopCase{"cancelled", base::Canceled(), false, 0, {"status:offline", "log:info:shutting down"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- placeholder --------------------------------------------------------------

TEST(PlaceholderTransportTest, Contract) {
  placeholderTransport p;
  auto ctx = base::Background();
  EXPECT_EQ(p.Name(), "placeholder");
  auto caps = p.Capabilities();
  EXPECT_FALSE(caps.SupportsMessageEdit || caps.SupportsButtons || caps.DeferUntilTurnEnd);
  EXPECT_EQ(caps.MaxMessageLength, 0);
  EXPECT_TRUE(p.SendMessage(ctx, "c", {}).error() == ErrPlaceholderNotBound());
  EXPECT_EQ(p.EditMessage(ctx, "c", "m", {}).message(), "placeholder transport: not bound");
  EXPECT_TRUE(p.SendAttachment(ctx, "c", {}).error() == ErrPlaceholderNotBound());
  EXPECT_FALSE(p.Stop());
  EXPECT_FALSE(p.EndStream(ctx, "c", "m"));
  EXPECT_FALSE(p.ShowTyping(ctx, "c"));
  auto [c, cancel] = base::WithCancel(base::Background());
  std::thread t([cancel = cancel] { cancel(); });
  EXPECT_TRUE(p.Start(c, nullptr) == base::Canceled());
  t.join();
}

}  // namespace
}  // namespace parleyd::host
