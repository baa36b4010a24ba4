// The Signal row of the standalone transport factory.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "parleyd/cmd/standalone.h"
#include "parleyd/transport/signal/signal.h"

namespace parleyd::cmd {
namespace {

namespace fs = std::filesystem;

TEST(SignalFactoryTest, EndpointOrManagedSignalCLI) {
  auto loaded = config::LoadConfig("");
  ASSERT_TRUE(loaded.ok());
  config::Config cfg = *loaded;
  cfg.Transport.Name = "signal";
  cfg.Paths.ConversationCwd = "/tmp/convs";
  config::Credentials creds;

  cfg.Transport.Signal = config::SignalConfig{};
  cfg.Transport.Signal->Endpoint = "http://127.0.0.1:8080/";
  EXPECT_EQ(BuildTransport(cfg, creds, logger::Discard()).error().message(),
            "signal transport with transport.signal.endpoint set also requires transport.signal.account (the E.164 "
            "number your daemon serves)");
  cfg.Transport.Signal->Account = "+15550001111";
  auto external = buildSignalTransport(cfg);
  ASSERT_TRUE(external.ok()) << external.error().message();
  auto* t = dynamic_cast<signalcli::Transport*>(external->get());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->baseURL(), "http://127.0.0.1:8080");
  EXPECT_FALSE(t->options().Managed);
  EXPECT_EQ(t->options().InboxDir, "/tmp/convs");

  const std::string fake = std::string(PARLEY_BIN_DIR) + "/fake-signal-cli";
  if (!fs::exists(fake)) GTEST_SKIP() << "fake-signal-cli not built";
  const std::string dir = ::testing::TempDir() + "signal-factory-" + std::to_string(::getpid());
  fs::create_directories(dir);
  cfg.Transport.Signal = config::SignalConfig{};
  cfg.Transport.Signal->CliPath = dir + "/missing";
  EXPECT_EQ(buildSignalTransport(cfg).error().message(),
            "signal: signal-cli executable not found: " + dir +
                "/missing is not an executable file — install it first (brew install signal-cli), then link a device "
                "with `signal-cli link -n Orlix`");
  cfg.Transport.Signal->CliPath = fake;
  cfg.Transport.Signal->ConfigDir = dir;
  cfg.Transport.Signal->ProxyURL = "socks5://127.0.0.1:1080";
  EXPECT_EQ(buildSignalTransport(cfg).error().message(),
            "signal: signal-cli has no linked account — run `signal-cli link -n Orlix` and scan the QR from Signal → "
            "Linked devices");
  std::ofstream(dir + "/accounts") << "+15550002222\n";
  auto managed = buildSignalTransport(cfg);
  ASSERT_TRUE(managed.ok()) << managed.error().message();
  t = dynamic_cast<signalcli::Transport*>(managed->get());
  EXPECT_EQ(t->options().Account, "+15550002222");
  ASSERT_TRUE(t->options().Managed);
  EXPECT_EQ(t->options().Managed->CLI.ProxyURL, "socks5://127.0.0.1:1080");
  EXPECT_EQ(t->options().AttachmentsDir, dir + "/attachments");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace parleyd::cmd
