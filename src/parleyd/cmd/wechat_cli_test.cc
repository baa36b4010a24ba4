// `parleyd wechat login | status | logout` as a developer runs them: the real
// program with a scratch HOME, binding against the fake iLink server.
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/process.h"
#include "parleyd/transport/wechat/state.h"
#include "testing/fake_ilink/fake_ilink.h"

namespace parleyd::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// One `parleyd wechat ...` run; standard output and error are collected.
class CLIRun {
 public:
  CLIRun(const std::string& home, std::vector<std::string> args) {
    base::SpawnOptions opts;
    opts.program = std::string(PARLEY_BIN_DIR) + "/parleyd";
    opts.args = std::move(args);
    opts.stdin_mode = base::Stdio::kNull;
    opts.env_overrides = {{"HOME", home}, {"DBUS_SESSION_BUS_ADDRESS", ""}};
    opts.env_remove = {"PARLEYD_LOG_FILE", "PARLEYD_LOG_LEVEL", "PARLEYD_STATE"};
    auto p = base::Process::Spawn(opts);
    if (!p.ok()) {
      ADD_FAILURE() << p.error().message();
      return;
    }
    proc_ = std::move(*p);
    readers_[0] = std::thread([this] { drain(proc_->stdout_fd(), &out_); });
    readers_[1] = std::thread([this] { drain(proc_->stderr_fd(), &err_); });
  }
  ~CLIRun() {
    if (proc_ && !proc_->Exited()) (void)proc_->Signal(SIGKILL);
    for (auto& t : readers_) {
      if (t.joinable()) t.join();
    }
  }
  int Wait() {
    auto st = proc_->WaitFor(std::chrono::seconds(30));
    for (auto& t : readers_) {
      if (t.joinable()) t.join();
    }
    return st ? st->code : -100;
  }
  bool WaitOut(const std::string& what) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return out_.find(what) != std::string::npos; });
  }
  void Signal(int sig) { (void)proc_->Signal(sig); }
  std::string Out() {
    std::lock_guard<std::mutex> l(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard<std::mutex> l(mu_);
    return err_;
  }

 private:
  void drain(int fd, std::string* into) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard<std::mutex> l(mu_);
        into->append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      } else if (n == 0 || errno != EINTR) {
        return;
      }
    }
  }

  std::unique_ptr<base::Process> proc_;
  std::thread readers_[2];
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
};

class WechatCLITest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(ilink_.Start());
    ilink_.SetQRHold(std::chrono::milliseconds(50));
    home_ = ::testing::TempDir() + "wechat-cli-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(home_);
    fs::create_directories(home_ + "/.orlix/parleyd");
    std::ofstream(home_ + "/.orlix/parleyd/config.yaml")
        << "transport:\n  name: wechat\n  wechat:\n    apiBaseUrl: " << ilink_.api_base_url() << "\n";
    state_ = home_ + "/.orlix/parleyd/wechat.json";
  }
  void TearDown() override {
    ilink_.Stop();
    fs::remove_all(home_);
  }

  fake_ilink::FakeILink ilink_;
  std::string home_, state_;
};

TEST_F(WechatCLITest, LoginStatusLogout) {
  {
    CLIRun r(home_, {"wechat", "status", "--config", "/nonexistent.yaml"});  // the flag is ignored
    EXPECT_EQ(r.Wait(), 0) << r.Err();
    EXPECT_EQ(r.Out(), "未绑定 WeChat 账号。运行 `parleyd wechat login` 进行绑定。\n");
  }
  ilink_.ScriptQR({{"scaned"}, {"expired"}, {"confirmed"}});
  {
    CLIRun r(home_, {"wechat", "login"});
    EXPECT_EQ(r.Wait(), 0) << r.Err();
    std::string rule;
    for (int i = 0; i < 66; i++) rule += "─";
    const std::string qr1 = "https://liteapp.weixin.qq.com/q/fake?qrcode=qr-1";
    const std::string qr2 = "https://liteapp.weixin.qq.com/q/fake?qrcode=qr-2";
    EXPECT_EQ(r.Out(),
              "Generating WeChat login QR code...\n"
              "\n┌" + rule + "┐\n"
              "│  请用 iPhone 微信扫码（要求微信版本 ≥ 8.0.70，Android 暂不支持）│\n"
              "└" + rule + "┘\n"
              "\n在浏览器打开以下链接渲染二维码后用微信扫描：\n\n    " + qr1 + "\n\n等待扫码确认...\n\n"
              "已扫码，请在微信中确认...\n"
              "\n二维码已过期，已生成新的二维码：\n    " + qr2 + "\n\n"
              "已确认。正在保存凭据...\n"
              "\n✅ WeChat 账号绑定成功！\n"
              "  ilink_bot_id:  " + ilink_.bot_id() + "\n"
              "  ilink_user_id: " + ilink_.user_id() + "\n"
              "  base_url:      " + ilink_.messaging_base_url() + "\n"
              "  state file:    " + state_ + "\n"
              "\n下一步：将 transport.name 设为 wechat，然后运行 parleyd start\n");
  }
  auto st = wechat::DecodeState(state_, *base::ReadFile(state_));
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Credentials.bot_token, ilink_.bot_token());
  {
    CLIRun r(home_, {"wechat", "status"});
    EXPECT_EQ(r.Wait(), 0);
    EXPECT_EQ(r.Out(), "WeChat 账号已绑定：\n  ilink_bot_id:  " + ilink_.bot_id() + "\n  ilink_user_id: " +
                           ilink_.user_id() + "\n  base_url:      " + ilink_.messaging_base_url() +
                           "\n  state file:    " + state_ + "\n");
    EXPECT_THAT(r.Out(), ::testing::Not(HasSubstr(ilink_.bot_token())));
  }
  {
    const int issued = ilink_.qr_issued();
    CLIRun r(home_, {"wechat", "login"});
    EXPECT_EQ(r.Wait(), 0);
    EXPECT_EQ(r.Out(),
              "WeChat account is already bound. Use `parleyd wechat logout` first if you want to re-bind.\n");
    EXPECT_EQ(ilink_.qr_issued(), issued);
  }
  {
    CLIRun r(home_, {"wechat", "logout"});
    EXPECT_EQ(r.Wait(), 0);
    EXPECT_EQ(r.Out(), "已清除 WeChat 凭据。\n");
    EXPECT_FALSE(fs::exists(state_));
  }
  {
    CLIRun r(home_, {"wechat", "logout"});
    EXPECT_EQ(r.Wait(), 0);
    EXPECT_EQ(r.Out(), "未绑定 WeChat 账号，无需登出。\n");
  }
}

TEST_F(WechatCLITest, InterruptWhileWaitingCancelsAndStoresNothing) {
  CLIRun r(home_, {"wechat", "login"});
  ASSERT_TRUE(r.WaitOut("等待扫码确认...")) << r.Err();
  r.Signal(SIGINT);
  EXPECT_EQ(r.Wait(), 1);
  EXPECT_THAT(r.Out(), ::testing::EndsWith("\n取消。\n"));
  EXPECT_FALSE(fs::exists(state_));
}

TEST_F(WechatCLITest, FailuresAndUsage) {
  ilink_.ScriptQR({{"expired"}, {"expired"}, {"expired"}});
  {
    CLIRun r(home_, {"wechat", "login"});
    EXPECT_EQ(r.Wait(), 1);
    // The logger's console lines come first.
    EXPECT_THAT(r.Err(),
                ::testing::EndsWith("\nparleyd wechat login: bind failed: ilink: QR expired 3 times, giving up\n"));
    EXPECT_FALSE(fs::exists(state_));
  }
  const std::string usage =
      "usage: parleyd wechat <action>\n\nActions:\n"
      "  login     Generate a QR code and bind a WeChat account (requires iOS WeChat ≥ 8.0.70)\n"
      "  status    Show the currently bound account, if any\n"
      "  logout    Forget the bound account\n";
  {
    CLIRun r(home_, {"wechat"});
    EXPECT_EQ(r.Wait(), 2);
    EXPECT_EQ(r.Err(), usage);
  }
  {
    CLIRun r(home_, {"wechat", "--help"});
    EXPECT_EQ(r.Wait(), 0);
    EXPECT_EQ(r.Out(), usage);
  }
  {
    CLIRun r(home_, {"wechat", "bind"});
    EXPECT_EQ(r.Wait(), 2);
    EXPECT_EQ(r.Err(), "parleyd wechat: unknown action \"bind\"\n\n" + usage);
  }
  {
    CLIRun r(home_, {"wechat", "login", "-nope"});
    EXPECT_EQ(r.Wait(), 2);
  }
  std::ofstream(state_) << "{broken";
  {
    CLIRun r(home_, {"wechat", "status"});
    EXPECT_EQ(r.Wait(), 1);
    EXPECT_THAT(r.Err(), ::testing::StartsWith("parleyd wechat status: wechat: parse state " + state_ + ": "));
  }
}

}  // namespace
}  // namespace parleyd::cmd
