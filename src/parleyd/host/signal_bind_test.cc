#include "parleyd/host/signal_bind.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/line_reader.h"
#include "parleyd/transport/signal/cli.h"
#include "testing/capture_logger/capture_logger.h"
#include "testing/real_signal_cli/real_signal_cli.h"

namespace parleyd::host {
namespace {

using ::testing::HasSubstr;
using hostproto::SignalConfig;
namespace fs = std::filesystem;

const std::string kFakeCLI = std::string(PARLEY_BIN_DIR) + "/fake-signal-cli";

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class SignalBindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kFakeCLI)) GTEST_SKIP() << "fake-signal-cli not built";
    dir_ = ::testing::TempDir() + "signal-bind-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_ + "/cfg");
    ASSERT_FALSE(base::MakePipe(&read_, &write_));
    reader_ = std::make_unique<base::LineReader>(read_.get(), 1 << 20);
    cfg_ = std::make_shared<SignalConfig>();
    cfg_->CLIPath = kFakeCLI;
    cfg_->ConfigDir = dir_ + "/cfg";
    coord_ = std::make_unique<signalBindCoordinator>(cfg_, std::make_shared<hostproto::Writer>(write_.get()), log_,
                                                     rebuild_);
  }
  void TearDown() override {
    coord_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // The next frame the coordinator wrote, or null after 20 s.
  base::Json Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
    auto line = reader_->ReadLine(ctx);
    cancel();
    if (!line.ok()) return base::Json();
    return *base::ParseJSON(*line);
  }
  bool Logged(const std::string& level, const std::string& msg) {
    for (const auto& l : log_->At(level)) {
      if (l.msg == msg) return true;
    }
    return false;
  }

  std::string dir_;
  base::UniqueFd read_, write_;
  std::unique_ptr<base::LineReader> reader_;
  std::shared_ptr<fakes::CaptureLogger> log_ = std::make_shared<fakes::CaptureLogger>();
  std::shared_ptr<RebuildQueue> rebuild_ = std::make_shared<RebuildQueue>(1);
  std::shared_ptr<SignalConfig> cfg_;
  std::unique_ptr<signalBindCoordinator> coord_;
};

TEST_F(SignalBindTest, LinkSendsEveryQRThenBindsAndAsksForARebuild) {
  WriteText(dir_ + "/cfg/link.mode", "twice +15557654321\n");
  coord_->Start(base::Background());
  base::Json qr1 = Next(), qr2 = Next();
  EXPECT_EQ(qr1["type"], "signal_qr");
  EXPECT_EQ(qr1["attempt"], 1);
  EXPECT_THAT(qr1["uri"].get<std::string>(), ::testing::StartsWith("sgnl://linkdevice?"));
  EXPECT_EQ(qr2["attempt"], 2);
  EXPECT_EQ(Next(), (base::Json{{"type", "signal_bind_status"}, {"status", "confirmed"}}));
  EXPECT_EQ(Next(), (base::Json{{"type", "signal_bound"}, {"account", "+15557654321"}}));
  auto req = rebuild_->Take(base::Background());
  EXPECT_TRUE(req.ok());
  EXPECT_EQ(cfg_->Account, "+15557654321");
  EXPECT_TRUE(Logged("info", "signal link: starting"));
  EXPECT_EQ(log_->At("info")[0].fields["configDir"], dir_ + "/cfg");
  // The linked account now resolves for the transport.
  EXPECT_EQ(*resolveSignalAccount(*cfg_), "+15557654321");
}

TEST_F(SignalBindTest, FailuresAreReported) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string log_msg;
    std::string error;
  };
  const std::string no_uri =
      "signal-cli 无法连接 Signal 服务器，未能生成关联二维码。请检查网络或代理设置后重试。（signal: signal-cli produced no "
      "device-link URI (cannot reach the Signal servers — check the network or proxy): exit status 1 (Failed to "
      "connect | Connection closed! | Link request error: Connection closed!)）";
  const Case cases[] = {
      {"no URI", [&] { WriteText(dir_ + "/cfg/link.mode", "fail\n"); }, "signal link failed: no device-link URI",
       no_uri},
      {"not installed", [&] { cfg_->CLIPath = dir_ + "/missing"; }, "signal link failed",
       "signal: signal-cli executable not found: " + dir_ + "/missing is not an executable file（安装后重试：brew install "
                                                            "signal-cli）"},
      {"accounts unreadable after the link",
       [&] {
         cfg_->CLIPath = kFakeCLI;
         WriteText(dir_ + "/cfg/link.mode", "ok +1555\n");
         WriteText(dir_ + "/cfg/listAccounts.fail", "");
       },
       "signal link failed", "signal: listAccounts failed: exit status 1 (b | c | d)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    coord_->Start(base::Background());
    base::Json f = Next();
    while (f["type"] == "signal_qr") f = Next();
    EXPECT_EQ(f, (base::Json{{"type", "signal_bind_status"}, {"status", "failed"}, {"error", c.error}}));
    EXPECT_TRUE(Logged("error", c.log_msg));
  }
  EXPECT_FALSE(rebuild_->TryTake());
}

TEST_F(SignalBindTest, DuplicateStartIsIgnoredAndCancelReportsCancelled) {
  WriteText(dir_ + "/cfg/link.mode", "hang\n");
  coord_->Start(base::Background());
  EXPECT_EQ(Next()["type"], "signal_qr");
  coord_->Start(base::Background());
  EXPECT_TRUE(Logged("info", "signal link already in progress, ignoring duplicate start"));
  coord_->Cancel();
  EXPECT_EQ(Next(), (base::Json{{"type", "signal_bind_status"}, {"status", "cancelled"}}));
  // A new link may start once the old one is cancelled.
  WriteText(dir_ + "/cfg/link.mode", "ok +1555\n");
  coord_->Start(base::Background());
  EXPECT_EQ(Next()["type"], "signal_qr");
  EXPECT_EQ(Next()["status"], "confirmed");
}

TEST_F(SignalBindTest, LogoutDeletesOnlyAnOwnedDirectoryWithoutFollowingLinks) {
  // Not owned: the account leaves signal-cli, nothing else is deleted.
  cfg_->Account = "+1555";
  WriteText(dir_ + "/cfg/accounts", "+1555\n+1666\n");
  WriteText(dir_ + "/cfg/other-data", "z");
  ASSERT_FALSE(coord_->LogoutAndClear("user logout"));
  EXPECT_EQ(Next(), (base::Json{{"type", "signal_unbound"}, {"reason", "user logout"}}));
  EXPECT_TRUE(fs::exists(dir_ + "/cfg/other-data"));
  EXPECT_EQ(*signalcli::ListAccounts(base::Background(), kFakeCLI, dir_ + "/cfg", ""), std::vector<std::string>{"+1666"});
  EXPECT_EQ(cfg_->Account, "");
  EXPECT_TRUE(Logged("info", "signal logout: removed the account from signal-cli"));
  EXPECT_TRUE(Logged("info", "signal logout: leaving user-managed signal-cli data untouched"));
  // signal-cli refusing the removal (an account it does not have) fails the
  // logout of a directory the user manages: the data would stay behind.
  cfg_->Account = "+1777";
  EXPECT_THAT(coord_->LogoutAndClear("user logout").message(),
              HasSubstr("signal logout: signal: deleteLocalAccountData failed: exit status 1 (User +1777 is not "
                        "registered.)"));

  // Owned: the directory goes, but not what its links point to.
  fs::create_directories(dir_ + "/keep");
  WriteText(dir_ + "/keep/precious", "x");
  fs::create_directory_symlink(dir_ + "/keep", dir_ + "/cfg/data-link");
  WriteText(dir_ + "/cfg/account.db", "y");
  cfg_->OwnsConfigDir = true;
  cfg_->Account.clear();  // the first listed account is the one served
  ASSERT_FALSE(coord_->LogoutAndClear("user logout"));
  EXPECT_EQ(Next()["type"], "signal_unbound");
  EXPECT_FALSE(fs::exists(dir_ + "/cfg"));
  EXPECT_TRUE(fs::exists(dir_ + "/keep/precious"));
  EXPECT_TRUE(Logged("info", "signal logout: cleared local account data"));

  // Settings that would delete far more are refused (the home directory and
  // its parents through a stand-in HOME).
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  fs::create_directories(dir_ + "/home/me");
  ::setenv("HOME", (dir_ + "/home/me").c_str(), 1);
  for (const std::string& bad : {std::string("  "), std::string("relative/dir"), std::string("/"),
                                 dir_ + "/home/me", dir_ + "/home/me/", dir_ + "/home"}) {
    SCOPED_TRACE(bad);
    cfg_->ConfigDir = bad;
    base::Error e = coord_->LogoutAndClear("user logout");
    EXPECT_THAT(e.message(), ::testing::StartsWith("signal logout: clear " + bad + ": refusing to delete"));
  }
  if (old_home) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  EXPECT_TRUE(fs::exists(dir_ + "/home/me"));
}

TEST(SignalRowTest, AccountResolutionAndBuild) {
  SignalConfig external;
  external.Endpoint = "http://127.0.0.1:9";
  EXPECT_EQ(resolveSignalAccount(external).error().message(), "signal config missing account");
  external.Account = "+1555";
  buildSpec spec;
  spec.Signal = std::make_shared<SignalConfig>(external);
  auto built = buildHostTransport(&spec);
  ASSERT_TRUE(built.ok()) << built.error().message();
  EXPECT_EQ((*built)->Name(), "signal");

  if (!fs::exists(kFakeCLI)) GTEST_SKIP() << "fake-signal-cli not built";
  const std::string dir = ::testing::TempDir() + "signal-row-" + std::to_string(::getpid());
  fs::create_directories(dir);
  SignalConfig managed;
  managed.CLIPath = kFakeCLI;
  managed.ConfigDir = dir;
  EXPECT_EQ(resolveSignalAccount(managed).error(), ErrNotBound());  // by identity
  WriteText(dir + "/accounts", "+15550001111\n+15550002222\n");
  EXPECT_EQ(*resolveSignalAccount(managed), "+15550001111");
  managed.CLIPath = dir + "/nope";
  EXPECT_EQ(resolveSignalAccount(managed).error().message(),
            "signal: signal-cli executable not found: " + dir + "/nope is not an executable file（安装后重试：brew install "
                                                                "signal-cli）");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace parleyd::host

namespace parleyd::host {
namespace {

// The real signal-cli (scripts/real_signal_cli.sh) cannot reach Signal here:
// a link fails within its time with one "failed" status giving the reason.
TEST(SignalBindRealTest, OfflineLinkFailsOnceWithTheReason) {
  const std::string bin = real_signal_cli::Path();
  if (bin.empty()) GTEST_SKIP() << real_signal_cli::SkipReason();
  const std::string dir = ::testing::TempDir() + "signal-bind-real-" + std::to_string(::getpid());
  fs::remove_all(dir);
  base::UniqueFd read_end, write_end;
  ASSERT_FALSE(base::MakePipe(&read_end, &write_end));
  auto cfg = std::make_shared<SignalConfig>();
  cfg->CLIPath = bin;
  cfg->ConfigDir = dir;
  auto log = std::make_shared<fakes::CaptureLogger>();
  auto coord = std::make_unique<signalBindCoordinator>(cfg, std::make_shared<hostproto::Writer>(write_end.get()), log,
                                                       std::make_shared<RebuildQueue>(1));
  base::LineReader reader(read_end.get(), 1 << 20);
  coord->Start(base::Background());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(90));
  auto line = reader.ReadLine(ctx);
  cancel();
  ASSERT_TRUE(line.ok()) << "no frame within 90 s";
  base::Json f = *base::ParseJSON(*line);
  EXPECT_EQ(f["type"], "signal_bind_status");
  EXPECT_EQ(f["status"], "failed");
  EXPECT_THAT(f["error"].get<std::string>(), HasSubstr("Link request error"));
  EXPECT_THAT(f["error"].get<std::string>(), ::testing::Not(HasSubstr("unrecognized arguments")));
  // Nothing follows: once the coordinator is gone the pipe holds no more.
  coord.reset();
  write_end.Reset();
  EXPECT_TRUE(reader.ReadLine(base::Background()).error().Is(base::EndOfFile()));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace parleyd::host
