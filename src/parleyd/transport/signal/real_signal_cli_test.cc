// Against the real signal-cli 0.13.19 (scripts/real_signal_cli.sh): its
// start script, argument parser, socket daemon, JSON-RPC framing and errors.
// No Signal server is reachable here, so nothing is linked or sent; one
// daemon serves the whole suite, since every JVM start costs seconds.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parleyd/transport/signal/cli.h"
#include "parleyd/transport/signal/daemon.h"
#include "parleyd/transport/signal/rpc.h"
#include "parleyd/transport/signal/signal.h"
#include "testing/real_signal_cli/real_signal_cli.h"

namespace parleyd::signalcli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// A proxy setting, so every command carries Java properties.
const std::string kProxy = "http://127.0.0.1:9";

class RealSignalCliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bin_ = new std::string(real_signal_cli::Path());
    if (bin_->empty()) return;
    dir_ = new std::string(::testing::TempDir() + "real-signal-" + std::to_string(::getpid()));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_ + "/cfg");
    logs_ = new std::string();
    // Multi-account mode: there is no linked account here.
    auto d = StartDaemon(base::Background(), *bin_, *dir_ + "/cfg", kProxy, "", std::chrono::seconds(90),
                         [](const std::string& level, const std::string& msg, const base::Json&) {
                           std::lock_guard<std::mutex> lock(mu_);
                           *logs_ += level + " " + msg + "\n";
                         });
    if (d.ok()) {
      daemon_ = new std::shared_ptr<Daemon>(*d);
    } else {
      start_error_ = new std::string(d.error().message());
    }
  }
  static void TearDownTestSuite() {
    if (daemon_) (*daemon_)->Stop();
    delete daemon_;
    daemon_ = nullptr;
    if (dir_) fs::remove_all(*dir_);
  }
  void SetUp() override {
    if (bin_->empty()) GTEST_SKIP() << real_signal_cli::SkipReason();
    ASSERT_TRUE(daemon_) << *start_error_;
  }
  base::Result<base::Json> Call(const std::string& method, const base::OJson& params = base::OJson::object()) {
    return socketCall(base::Background(), (*daemon_)->SocketPath(), ids_, "test", method, params,
                      std::chrono::seconds(30));
  }
  static std::string Logs() {
    std::lock_guard<std::mutex> lock(mu_);
    return *logs_;
  }

  static inline std::string* bin_ = nullptr;
  static inline std::string* dir_ = nullptr;
  static inline std::string* logs_ = nullptr;
  static inline std::string* start_error_ = nullptr;
  static inline std::shared_ptr<Daemon>* daemon_ = nullptr;
  static inline std::mutex mu_;
  std::atomic<int64_t> ids_{0};
};

TEST_F(RealSignalCliTest, ManagedDaemonOnAPrivateSocketInManualMode) {
  const std::string sock = (*daemon_)->SocketPath();
  struct stat st;
  ASSERT_EQ(::stat(fs::path(sock).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_THAT(Logs(), HasSubstr("Started JSON-RPC server on " + sock));
  auto v = Call("version");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ((*v)["version"], "0.13.19");
  // Manual receive mode: receiving starts with a subscription.
  auto sub = Call("subscribeReceive");
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  EXPECT_TRUE(sub->is_number_integer()) << sub->dump();
}

TEST_F(RealSignalCliTest, UnknownAccountIsExplained) {
  auto r = Call("send", base::OJson{{"account", "+15550009999"}, {"recipient", {"+15551112222"}}, {"message", "x"}});
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().As<rpcError>(), nullptr);
  EXPECT_EQ(r.error().As<rpcError>()->code, -32602);
  EXPECT_EQ(explainAccountError(r.error(), "send", "+15550009999").message(),
            "signal send: signal-cli has no account +15550009999 (link this device first, or fix the configured "
            "account): rpc error -32602: Specified account does not exist");
  // Unknown methods and broken lines keep signal-cli's own codes.
  EXPECT_THAT(Call("noSuchMethod").error().message(), HasSubstr("rpc error -32601"));
}

TEST_F(RealSignalCliTest, ListAccountsWithNoneAndAnOfflineLink) {
  const std::string other = *dir_ + "/other";
  auto none = ListAccounts(base::Background(), *bin_, other, kProxy);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_TRUE(none->empty());
  // Without the Signal servers a link fails at once, with signal-cli's reason.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  int uris = 0;
  auto linked = Link(ctx, *bin_, other, kProxy, "Orlix", [&](const std::string&) { uris++; });
  const bool timed_out = ctx->Done();
  cancel();
  ASSERT_FALSE(linked.ok());
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(uris, 0);
  EXPECT_TRUE(linked.error().Is(errNoLinkURI())) << linked.error().message();
  EXPECT_THAT(linked.error().message(), HasSubstr("Link request error"));
  EXPECT_THAT(linked.error().message(), Not(HasSubstr("unrecognized arguments")));
}

TEST_F(RealSignalCliTest, UnregisteredAccountEndsManagedStartWithTheReason) {
  Options o;
  o.Account = "+15550001111";
  o.Managed = ManagedOptions{{*bin_, *dir_ + "/cfg2", kProxy}, nullptr};
  auto t = Transport::New(o);
  ASSERT_TRUE(t.ok());
  class : public transport::MessageHandler {
    base::Error HandleInbound(const base::Ctx&, transport::InboundMessage) override { return base::Error(); }
  } none;
  base::Error err = (*t)->Start(base::Background(), &none);
  EXPECT_THAT(err.message(), HasSubstr("signal daemon: exited during startup: exit status 1"));
  EXPECT_THAT(err.message(), HasSubstr("User +15550001111 is not registered."));
}

// Runs last in the suite: it stops the shared daemon.
TEST_F(RealSignalCliTest, ZShutdownLeavesNoProcessAndNoRefusedArguments) {
  const int pid = (*daemon_)->Pid();
  const std::string sock_dir = fs::path((*daemon_)->SocketPath()).parent_path();
  ASSERT_GT(pid, 0);
  (*daemon_)->Stop();
  EXPECT_TRUE((*daemon_)->Done()->Done());
  // Neither the JVM nor anything it started is left.
  errno = 0;
  EXPECT_EQ(::kill(-pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(fs::exists(sock_dir));
  EXPECT_THAT((*daemon_)->stderrTail(), Not(HasSubstr("unrecognized arguments")));
  EXPECT_THAT(Logs(), Not(HasSubstr("unrecognized arguments")));
  EXPECT_THAT(Logs(), HasSubstr("info signal-cli daemon ready"));
}

}  // namespace
}  // namespace parleyd::signalcli
