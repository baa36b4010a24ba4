// The Feishu bind coordinator against the local accounts fake (registration)
// and the open-platform fake (event subscription), with its frames read from
// a pipe.
#include "parleyd/host/feishu_bind.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "parleyd/transport/feishu/register.h"
#include "testing/capture_logger/capture_logger.h"
#include "testing/fake_feishu/fake_feishu.h"
#include "testing/fake_feishu_accounts/fake_feishu_accounts.h"
#include "testing/host_harness/events.h"

namespace parleyd::host {
namespace {

using base::Json;
using hostproto::FeishuConfig;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class FeishuBindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(accounts_.Start());
    ASSERT_FALSE(base::MakePipe(&read_, &write_));
    events_.Collect(read_.get());
    cfg_ = std::make_shared<FeishuConfig>();
    cfg_->AccountsDomain = accounts_.base_url();
    coord_ = std::make_unique<feishuBindCoordinator>(cfg_, std::make_shared<hostproto::Writer>(write_.get()), log_,
                                                     rebuild_);
    coord_->setTestHooks({.poll_interval = 20ms});
  }
  void TearDown() override {
    coord_.reset();
    write_.Reset();
    events_.Join();
  }
  bool Logged(const std::string& level, const std::string& msg, Json* fields = nullptr) {
    for (const auto& l : log_->At(level)) {
      if (l.msg == msg) {
        if (fields) *fields = l.fields;
        return true;
      }
    }
    return false;
  }
  Json Wait(const std::string& type, size_t nth = 1) { return events_.WaitEvent(type, nth); }

  fake_feishu_accounts::FakeAccounts accounts_;
  base::UniqueFd read_, write_;
  hosttest::EventStream events_;
  std::shared_ptr<fakes::CaptureLogger> log_ = std::make_shared<fakes::CaptureLogger>();
  std::shared_ptr<RebuildQueue> rebuild_ = std::make_shared<RebuildQueue>(1);
  std::shared_ptr<FeishuConfig> cfg_;
  std::unique_ptr<feishuBindCoordinator> coord_;
};

TEST_F(FeishuBindTest, ConfirmedRegistrationFillsTheSharedObjectAndAsksForARebuild) {
  accounts_.SetBegin(5, 0);
  accounts_.QueuePollError("authorization_pending");
  accounts_.QueueConfirm("cli_new", "secretVALUE", "ou_me", "feishu");
  coord_->Start(base::Background());
  Json qr = Wait("feishu_qr");
  EXPECT_THAT(qr["url"].get<std::string>(), HasSubstr("createOnly=true"));
  EXPECT_EQ(qr["expireIn"], 600);
  EXPECT_EQ(qr["attempt"], 1);
  EXPECT_EQ(Wait("feishu_bind_status"), (Json{{"type", "feishu_bind_status"}, {"status", "confirmed"}}));
  EXPECT_EQ(Wait("feishu_bound"), (Json{{"type", "feishu_bound"},
                                        {"appId", "cli_new"},
                                        {"appSecret", "secretVALUE"},
                                        {"tenantBrand", "feishu"},
                                        {"openId", "ou_me"}}));
  ASSERT_TRUE(rebuild_->Take(base::Background()).ok());
  FeishuConfig c = loadFeishuConfig(*cfg_);
  EXPECT_EQ(c.AppID, "cli_new");
  EXPECT_EQ(c.AppSecret, "secretVALUE");
  EXPECT_EQ(c.OwnerOpenID, "ou_me");  // the registering user is admitted without pairing
  EXPECT_EQ(c.BaseURL, "");
  Json fields;
  ASSERT_TRUE(Logged("info", "feishu registration confirmed", &fields));
  EXPECT_EQ(fields, (Json{{"appId", "cli_new"}, {"tenantBrand", "feishu"}}));
  EXPECT_TRUE(Logged("info", "feishu registration: starting"));
  for (const auto& l : log_->Lines()) EXPECT_THAT(l.fields.dump(), ::testing::Not(HasSubstr("secretVALUE")));
  // The process runs to its end: a Start afterwards is a new registration.
  EXPECT_EQ(accounts_.Calls("begin").size(), 1u);
}

TEST_F(FeishuBindTest, LarkTenantGetsTheLarkOpenPlatformUnlessOneIsSet) {
  for (const std::string preset : {"", "https://open.example.test"}) {
    SCOPED_TRACE(preset);
    cfg_->BaseURL = preset;
    accounts_.QueueConfirm("cli_l", "s", "ou_l", "lark");  // switches to the Lark host (here the same)
    accounts_.QueueConfirm("cli_l", "s", "ou_l", "lark");
    const size_t n = events_.Count("feishu_bound");
    coord_->Start(base::Background());
    ASSERT_FALSE(Wait("feishu_bound", n + 1).is_null());
    EXPECT_EQ(loadFeishuConfig(*cfg_).BaseURL, preset.empty() ? std::string(feishu::kLarkOpenBaseURL) : preset);
    EXPECT_TRUE(Logged("info", "feishu registration: domain_switched"));
    (void)rebuild_->TryTake();
  }
}

TEST_F(FeishuBindTest, FailuresEndTheRunWithOneStatus) {
  struct Case {
    std::string name;
    std::function<void()> script;
    Json status;
    std::string level, log;
  };
  const std::vector<Case> cases = {
      {"denied", [&] { accounts_.QueuePollError("access_denied"); },
       Json{{"type", "feishu_bind_status"}, {"status", "failed"}, {"error", "授权被拒绝，可重新扫码。"}}, "info",
       "feishu registration denied by user"},
      {"expired", [&] { accounts_.QueuePollError("expired_token"); },
       Json{{"type", "feishu_bind_status"}, {"status", "expired"}}, "info", "feishu registration expired"},
      {"garbage", [&] { accounts_.GarbageBegin(502); },
       Json{{"type", "feishu_bind_status"},
            {"status", "failed"},
            {"error", "feishu register: begin: unexpected response (HTTP 502)"}},
       "error", "feishu registration failed"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    coord_->Start(base::Background());
    EXPECT_EQ(Wait("feishu_bind_status", ++n), c.status);
    EXPECT_TRUE(Logged(c.level, c.log));
  }
  EXPECT_EQ(events_.Count("feishu_bound"), 0u);
  EXPECT_FALSE(rebuild_->TryTake());
  EXPECT_EQ(loadFeishuConfig(*cfg_).AppID, "");
}

TEST_F(FeishuBindTest, DuplicateStartIsIgnoredAndCancelReportsCancelled) {
  coord_->Start(base::Background());
  ASSERT_FALSE(Wait("feishu_qr").is_null());
  coord_->Start(base::Background());
  EXPECT_TRUE(Logged("info", "feishu registration already in progress, ignoring duplicate start"));
  ASSERT_TRUE(accounts_.WaitForCalls("poll", 2));
  coord_->Cancel();
  EXPECT_EQ(Wait("feishu_bind_status"), (Json{{"type", "feishu_bind_status"}, {"status", "cancelled"}}));
  EXPECT_EQ(accounts_.Calls("begin").size(), 1u);
  // After the cancelled run a new one starts.
  accounts_.QueueConfirm("cli_2", "s2", "ou", "feishu");
  coord_->Start(base::Background());
  ASSERT_FALSE(Wait("feishu_bound").is_null());
  EXPECT_EQ(events_.Count("feishu_qr"), 2u);
}

TEST_F(FeishuBindTest, LogoutDuringRegistrationCancelsItFirst) {
  cfg_->AppID = "cli_old";
  cfg_->AppSecret = "old";
  coord_->Start(base::Background());
  ASSERT_TRUE(accounts_.WaitForCalls("poll", 1));
  EXPECT_FALSE(coord_->LogoutAndClear("user logout"));
  ASSERT_FALSE(Wait("feishu_unbound").is_null());
  EXPECT_THAT(events_.LabelsWithPrefix("feishu_"),
              ::testing::ElementsAre("feishu_qr", "feishu_bind_status", "feishu_unbound"));
  EXPECT_EQ(events_.Ev(1), (Json{{"type", "feishu_bind_status"}, {"status", "cancelled"}}));
  EXPECT_EQ(events_.Ev(2), (Json{{"type", "feishu_unbound"}, {"reason", "user logout"}}));
  FeishuConfig c = loadFeishuConfig(*cfg_);
  EXPECT_EQ(c.AppID, "");
  EXPECT_EQ(c.AppSecret, "");
  Json fields;
  ASSERT_TRUE(Logged("info", "feishu credentials dropped", &fields));
  EXPECT_EQ(fields, (Json{{"reason", "user logout"}}));
}

// A build reading the shared object while the coordinator writes it sees the
// old or the new credentials, never a mix (and, under ThreadSanitizer, no
// unguarded access at all).
TEST_F(FeishuBindTest, BuildsNeverSeeHalfWrittenCredentials) {
  buildSpec spec;
  spec.Feishu = cfg_;
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0}, built{0};
  std::thread builder([&] {
    while (!stop.load()) {
      FeishuConfig c = loadFeishuConfig(*spec.Feishu);
      const bool empty = c.AppID.empty() && c.AppSecret.empty();
      const bool pair = c.AppID.size() > 4 && c.AppSecret == "sec_" + c.AppID.substr(4);
      if (!empty && !pair) mixed++;
      auto t = buildHostTransport(&spec);
      if (t.ok()) built++;
    }
  });
  for (int i = 0; i < 15; i++) {
    const std::string id = "cli_" + std::to_string(i);
    accounts_.QueueConfirm(id, "sec_" + std::to_string(i), "ou", "feishu");
    coord_->Start(base::Background());
    ASSERT_FALSE(Wait("feishu_bound", i + 1).is_null());
    if (i % 2 == 1) {
      ASSERT_FALSE(coord_->LogoutAndClear("user logout"));
    }
  }
  stop = true;
  builder.join();
  EXPECT_EQ(mixed.load(), 0);
}

class FeishuSyncTest : public FeishuBindTest {
 protected:
  void SetUp() override {
    FeishuBindTest::SetUp();
    ASSERT_FALSE(platform_.Start());
    cfg_->BaseURL = platform_.base_url();
    accounts_.QueueConfirm(platform_.app_id(), platform_.app_secret(), "ou_me", "feishu");
    coord_->Start(base::Background());
    ASSERT_FALSE(Wait("feishu_bound").is_null());
    // The runtime syncs after the rebuild the binding asked for.
    ASSERT_TRUE(rebuild_->Take(base::Background()).ok());
  }
  fake_feishu::FakeFeishu platform_;
};

TEST_F(FeishuSyncTest, SubscriptionIsSetOnceAfterTheBinding) {
  coord_->SyncAfterBind(base::Background());
  auto calls = platform_.Calls("app.config");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "PATCH");
  EXPECT_EQ(calls[0].path, "/open-apis/application/v7/applications/" + platform_.app_id() + "/config");
  EXPECT_EQ(calls[0].body, (Json{{"event", {{"subscription_type", "websocket"},
                                            {"add_events", Json::array({"im.message.receive_v1"})}}}}));
  EXPECT_FALSE(calls[0].token.empty());
  Json fields;
  ASSERT_TRUE(Logged("info", "feishu event subscription confirmed", &fields));
  EXPECT_EQ(fields, (Json{{"appId", platform_.app_id()}}));
  // Nothing is pending any more.
  coord_->SyncAfterBind(base::Background());
  EXPECT_EQ(platform_.Calls("app.config").size(), 1u);
}

TEST_F(FeishuSyncTest, RefusedSubscriptionLeavesCredentialsAndSendsTheHint) {
  platform_.FailNext("app.config", 99991672, "Access denied. scope required", 1);
  coord_->SyncAfterBind(base::Background());
  const std::string hint =
      "机器人已创建，但自动开启「接收消息」失败（Access denied. scope required）。请到飞书开放平台的应用「事件订阅」里"
      "选择长连接、添加 im.message.receive_v1 并发布一次版本。";
  EXPECT_EQ(Wait("feishu_bind_status", 2), (Json{{"type", "feishu_bind_status"}, {"status", "failed"}, {"error", hint}}));
  Json fields;
  ASSERT_TRUE(Logged("warn", "feishu event subscription could not be set automatically", &fields));
  EXPECT_EQ(fields["appId"], platform_.app_id());
  EXPECT_EQ(fields["err"], "feishu openapi error 99991672: Access denied. scope required");
  EXPECT_EQ(loadFeishuConfig(*cfg_).AppID, platform_.app_id());
}

TEST(FeishuSubscriptionHint, WithoutAPlatformMessage) {
  EXPECT_EQ(feishuSubscriptionHint(base::Error::New("dial failed")),
            "机器人已创建，但自动开启「接收消息」失败。请到飞书开放平台的应用「事件订阅」里选择长连接、添加 "
            "im.message.receive_v1 并发布一次版本。");
}

}  // namespace
}  // namespace parleyd::host
