#include "parleyd/host/wechat_bind.h"

#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/file.h"
#include "base/line_reader.h"
#include "parleyd/ilink/client.h"
#include "parleyd/transport/wechat/state.h"
#include "testing/capture_logger/capture_logger.h"
#include "testing/fake_ilink/fake_ilink.h"

namespace parleyd::host {
namespace {

namespace fs = std::filesystem;

class WechatBindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(ilink_.Start());
    ilink_.SetQRHold(std::chrono::milliseconds(50));
    dir_ = ::testing::TempDir() + "wechat-bind-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    state_ = dir_ + "/wechat.json";
    ASSERT_FALSE(base::MakePipe(&read_, &write_));
    reader_ = std::make_unique<base::LineReader>(read_.get(), 1 << 20);
    coord_ = std::make_unique<wechatBindCoordinator>(state_, ilink_.api_base_url(),
                                                     std::make_shared<hostproto::Writer>(write_.get()), log_,
                                                     rebuild_);
  }
  void TearDown() override {
    coord_.reset();
    ilink_.Stop();
    fs::remove_all(dir_);
  }
  base::Json Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
    auto line = reader_->ReadLine(ctx);
    cancel();
    if (!line.ok()) return base::Json();
    return *base::ParseJSON(*line);
  }
  // "type" or "type:status" of the next frame.
  std::string NextLabel() {
    base::Json f = Next();
    if (f.is_null()) return "<none>";
    std::string label = f.value("type", "");
    if (f.contains("status")) label += ":" + f["status"].get<std::string>();
    return label;
  }

  fake_ilink::FakeILink ilink_;
  std::string dir_, state_;
  base::UniqueFd read_, write_;
  std::unique_ptr<base::LineReader> reader_;
  std::shared_ptr<fakes::CaptureLogger> log_ = std::make_shared<fakes::CaptureLogger>();
  std::shared_ptr<RebuildQueue> rebuild_ = std::make_shared<RebuildQueue>(1);
  std::unique_ptr<wechatBindCoordinator> coord_;
};

TEST_F(WechatBindTest, ConfirmedBindStoresCredentialsAndAsksForOneRebuild) {
  ilink_.ScriptQR({{"scaned"}, {"confirmed"}});
  coord_->Start(base::Background());
  coord_->Start(base::Background());  // ignored while the first runs
  base::Json qr = Next();
  EXPECT_EQ(qr["type"], "wechat_qr");
  EXPECT_EQ(qr["attempt"], 1);
  EXPECT_EQ(NextLabel(), "wechat_bind_status:scanned");
  EXPECT_EQ(NextLabel(), "wechat_bind_status:confirmed");
  base::Json bound = Next();
  EXPECT_EQ(bound["type"], "wechat_bound");
  EXPECT_EQ(bound["ilink_bot_id"], ilink_.bot_id());
  // The rebuild request may follow the bound frame by a moment.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  EXPECT_TRUE(rebuild_->Take(ctx).ok());
  cancel();
  EXPECT_FALSE(rebuild_->TryTake().has_value());
  auto store = wechat::stateStore::Open(state_);
  ASSERT_TRUE(store.ok());
  EXPECT_TRUE((*store)->HasCredentials());
  EXPECT_EQ(ilink_.qr_issued(), 1);
}

TEST_F(WechatBindTest, LogoutDuringABindCancelsItClearsTheFileAndReportsUnbound) {
  // An account is bound; a new bind is waiting for its scan.
  {
    auto store = *wechat::stateStore::Open(state_);
    ASSERT_FALSE(store->SetCredentials({"t", "b", "u", "http://127.0.0.1:1"}));
  }
  coord_->Start(base::Background());
  EXPECT_EQ(Next()["type"], "wechat_qr");
  ASSERT_FALSE(coord_->LogoutAndClear("user logout"));
  EXPECT_EQ(NextLabel(), "wechat_bind_status:cancelled");
  base::Json unbound = Next();
  EXPECT_EQ(unbound["type"], "wechat_unbound");
  EXPECT_EQ(unbound["reason"], "user logout");
  EXPECT_FALSE(fs::exists(state_));
  EXPECT_EQ(rebuild_->size(), 0u);
  // A new bind may start at once. (Its step is scripted once its code is
  // out, so a poll of the cancelled bind still held by the server cannot
  // take it.)
  coord_->Start(base::Background());
  EXPECT_EQ(Next()["type"], "wechat_qr");
  ilink_.ScriptQR({{"confirmed"}});
  EXPECT_EQ(NextLabel(), "wechat_bind_status:confirmed");
}

TEST_F(WechatBindTest, QRIssueFailureIsReported) {
  ilink_.FailQRIssue(503);
  coord_->Start(base::Background());
  base::Json f = Next();
  EXPECT_EQ(f["status"], "failed");
  EXPECT_THAT(f["error"].get<std::string>(), ::testing::HasSubstr("503"));
  bool logged = false;
  for (const auto& l : log_->At("error")) logged |= l.msg == "wechat bind: get QR failed";
  EXPECT_TRUE(logged);
}

TEST(WechatBuilderTest, UnboundAccountIsTheNotBoundError) {
  buildSpec s;
  s.Wechat = std::make_shared<hostproto::WechatConfig>(hostproto::WechatConfig{true});
  s.WechatStatePath = ::testing::TempDir() + "no-such-dir-" + std::to_string(::getpid()) + "/wechat.json";
  auto r = buildHostTransport(&s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error() == ErrNotBound());
  EXPECT_TRUE(isWechatSessionTimeout(base::Error::Wrap("wechat", ilink::ErrBotSessionTimeout())));
  EXPECT_FALSE(isWechatSessionTimeout(base::Error::New("ilink: bot session timeout, re-login required")));
}

}  // namespace
}  // namespace parleyd::host
