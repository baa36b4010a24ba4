#include "parleyd/transport/signal/cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parleyd/transport/signal/daemon.h"
#include "parleyd/transport/signal/rpc.h"

namespace parleyd::signalcli {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

const std::string kFakeCLI = std::string(PARLEY_BIN_DIR) + "/fake-signal-cli";

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  void Set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
}

TEST(ProxyArgsTest, Cases) {
  EnvGuard env;
  for (const char* n : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                        "NO_PROXY", "no_proxy"}) {
    env.Set(n, nullptr);
  }
  const std::string npx = "-Dhttp.nonProxyHosts=localhost|127.0.0.1|[::1]";
  struct Case {
    std::string url;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"proxy.local:3128",
       {"-Dhttps.proxyHost=proxy.local", "-Dhttps.proxyPort=3128", "-Dhttp.proxyHost=proxy.local",
        "-Dhttp.proxyPort=3128", npx}},
      {"socks5h://gw", {"-DsocksProxyHost=gw", "-DsocksProxyPort=1080"}},
      {"SOCKS5://user:pw@gw:9050", {"-DsocksProxyHost=gw", "-DsocksProxyPort=9050"}},
      {"HTTPS://secure", {"-Dhttps.proxyHost=secure", "-Dhttps.proxyPort=443", "-Dhttp.proxyHost=secure",
                          "-Dhttp.proxyPort=443", npx}},
      {"http://[::1]:8080", {"-Dhttps.proxyHost=::1", "-Dhttps.proxyPort=8080", "-Dhttp.proxyHost=::1",
                             "-Dhttp.proxyPort=8080", npx}},
      {"http://", {"-Djava.net.useSystemProxies=true"}},
      {"http://host:port", {"-Djava.net.useSystemProxies=true"}},
      {"  ", {"-Djava.net.useSystemProxies=true"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(jvmProxyArgs(c.url), c.want);
  }
  // Without a setting the environment decides, in its order.
  env.Set("http_proxy", "http://low:1");
  env.Set("HTTPS_PROXY", " ");
  env.Set("HTTP_PROXY", "high:2");
  EXPECT_EQ(jvmProxyArgs("")[0], "-Dhttps.proxyHost=high");
  env.Set("NO_PROXY", "a.example, b.example");
  env.Set("no_proxy", ",c");
  EXPECT_EQ(nonProxyHosts(), "localhost|127.0.0.1|[::1]|a.example|b.example|c");
  EXPECT_EQ(globalArgs({"", "/cfg", "socks://s:1"}),
            (std::vector<std::string>{"-DsocksProxyHost=s", "-DsocksProxyPort=1", "--config", "/cfg"}));
}

TEST(CLIOutputTest, TailAccountsAndLinkURI) {
  EXPECT_EQ(tail("a\nb\nc\nd\n"), "b | c | d");
  EXPECT_EQ(tail("  \n"), "no output");
  EXPECT_EQ(tail("only"), "only");
  EXPECT_EQ(parseAccounts(R"([{"number":"+1555","account":"x"},{"number":"","account":"+2666"},{}])"),
            (std::vector<std::string>{"+1555", "+2666"}));
  EXPECT_EQ(parseAccounts("Number: +4412345 and +4412345, also +3312345678; not +123"),
            (std::vector<std::string>{"+4412345", "+3312345678"}));
  EXPECT_TRUE(parseAccounts("[]").empty());
  EXPECT_EQ(findLinkURI("scan sgnl://linkdevice?uuid=a%2F&pub_key=b now"), "sgnl://linkdevice?uuid=a%2F&pub_key=b");
  EXPECT_EQ(findLinkURI("sgnl://linkdevice"), "");
  EXPECT_EQ(findLinkURI("tsdevice:/?uuid=x"), "");
}

TEST(DiscoverCLITest, PathsAndDefaults) {
  const std::string dir = ::testing::TempDir() + "signal-discover-" + std::to_string(::getpid());
  fs::create_directories(dir + "/bin");
  WriteText(dir + "/plain", "x");
  EXPECT_EQ(*DiscoverCLI(kFakeCLI), kFakeCLI);
  for (const std::string& bad : {dir + "/plain", dir + "/bin", dir + "/missing"}) {
    auto r = DiscoverCLI(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(errCLINotFound()));
    EXPECT_EQ(r.error().message(), "signal: signal-cli executable not found: " + bad + " is not an executable file");
  }
  EnvGuard env;
  fs::copy_file(kFakeCLI, dir + "/bin/signal-cli", fs::copy_options::overwrite_existing);
  env.Set("PATH", (dir + "/bin").c_str());
  EXPECT_EQ(*DiscoverCLI(""), dir + "/bin/signal-cli");
  env.Set("HOME", "/home/someone");
  EXPECT_EQ(cliCandidatePaths().back(), "/home/someone/.local/bin/signal-cli");
  EXPECT_EQ(defaultAttachmentsDir("/cfg"), "/cfg/attachments");
  env.Set("XDG_DATA_HOME", "/xdg");
  EXPECT_EQ(defaultAttachmentsDir(""), "/xdg/signal-cli/attachments");
  env.Set("XDG_DATA_HOME", nullptr);
  EXPECT_EQ(defaultAttachmentsDir(""), "/home/someone/.local/share/signal-cli/attachments");
  fs::remove_all(dir);
}

class FakeCLITest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kFakeCLI)) GTEST_SKIP() << "fake-signal-cli not built";
    dir_ = ::testing::TempDir() + "signal-cli-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Invocations() {
    std::ifstream f(dir_ + "/invocations.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string dir_;
};

TEST_F(FakeCLITest, StartScriptGetsPropertiesInJavaOpts) {
  // signal-cli's start script refuses -D arguments; they go in JAVA_OPTS,
  // after what the user set there.
  const std::string script = dir_ + "/signal-cli";
  WriteText(script, "#!/bin/sh\nFAKE_SIGNAL_START_SCRIPT=1 exec " + kFakeCLI + " \"$@\"\n");
  fs::permissions(script, fs::perms::owner_all);
  EXPECT_TRUE(isStartScript(script));
  EXPECT_FALSE(isStartScript(kFakeCLI));
  EnvGuard env;
  env.Set("JAVA_OPTS", "-Xmx256m");
  auto cmd = commandFor(script, {script, "/cfg", "socks5://p:5"}, {"listAccounts"});
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"--config", "/cfg", "listAccounts"}));
  EXPECT_EQ(cmd.env, (std::vector<std::pair<std::string, std::string>>{
                         {"JAVA_OPTS", "-Xmx256m -DsocksProxyHost=p -DsocksProxyPort=5"}}));
  auto native = commandFor(kFakeCLI, {kFakeCLI, "", "socks5://p:5"}, {"listAccounts"});
  EXPECT_EQ(native.args, (std::vector<std::string>{"-DsocksProxyHost=p", "-DsocksProxyPort=5", "listAccounts"}));
  EXPECT_TRUE(native.env.empty());
  WriteText(dir_ + "/accounts", "+15550001111\n");
  auto r = ListAccounts(base::Background(), script, dir_, "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, std::vector<std::string>{"+15550001111"});
  EXPECT_THAT(Invocations(), HasSubstr("JAVA_OPTS=-Xmx256m -Djava.net.useSystemProxies=true --config"));
  // The fake refuses -D arguments as the start script does.
  WriteText(script, "#!/bin/sh\nFAKE_SIGNAL_START_SCRIPT=1 exec " + kFakeCLI + " -Dx=y \"$@\"\n");
  EXPECT_THAT(ListAccounts(base::Background(), script, dir_, "").error().message(),
              HasSubstr("unrecognized arguments: '-Dx=y'"));
}

TEST_F(FakeCLITest, ListAccounts) {
  WriteText(dir_ + "/accounts", "+15550001111\n+15550002222\n");
  auto r = ListAccounts(base::Background(), kFakeCLI, dir_, "socks5://p:5");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, (std::vector<std::string>{"+15550001111", "+15550002222"}));
  EXPECT_THAT(Invocations(), HasSubstr("-DsocksProxyHost=p -DsocksProxyPort=5 --config " + dir_ + " --output=json listAccounts"));
  WriteText(dir_ + "/listAccounts.fail", "");
  r = ListAccounts(base::Background(), kFakeCLI, dir_, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "signal: listAccounts failed: exit status 1 (b | c | d)");
  auto missing = ListAccounts(base::Background(), dir_ + "/nope", dir_, "");
  EXPECT_TRUE(missing.error().Is(errCLINotFound()));
}

TEST_F(FakeCLITest, LinkOutcomes) {
  std::mutex mu;
  std::vector<std::string> uris;
  auto on_uri = [&](const std::string& u) {
    std::lock_guard<std::mutex> lock(mu);
    uris.push_back(u);
  };
  WriteText(dir_ + "/link.mode", "twice +15557654321\n");
  auto ok = Link(base::Background(), kFakeCLI, dir_, "", "", on_uri);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(*ok, "+15557654321");
  ASSERT_EQ(uris.size(), 2u);
  EXPECT_THAT(uris[1], HasSubstr("refresh=1"));
  EXPECT_THAT(Invocations(), HasSubstr("link -n Orlix"));

  WriteText(dir_ + "/link.mode", "fail\n");
  auto failed = Link(base::Background(), kFakeCLI, dir_, "", "Dev", on_uri);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Is(errNoLinkURI()));
  EXPECT_EQ(failed.error().message(), errNoLinkURI().message() +
                                          ": exit status 1 (Failed to connect | Connection closed! | Link request "
                                          "error: Connection closed!)");

  WriteText(dir_ + "/link.mode", "nouri\n");
  auto nouri = Link(base::Background(), kFakeCLI, dir_, "", "", on_uri);
  ASSERT_FALSE(nouri.ok());
  EXPECT_EQ(nouri.error(), errNoLinkURI());

  // A link that waits for the scan ends with the caller's context.
  WriteText(dir_ + "/link.mode", "hang\n");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  size_t before = uris.size();
  auto cancel_on_uri = [&, cancel = cancel](const std::string& u) {
    on_uri(u);
    cancel();
  };
  auto hung = Link(ctx, kFakeCLI, dir_, "", "", cancel_on_uri);
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error(), base::Canceled());
  EXPECT_EQ(uris.size(), before + 1);
}

TEST_F(FakeCLITest, DaemonStartsAnswersAndStops) {
  std::mutex mu;
  std::vector<std::string> logs;
  LogOp log = [&](const std::string& level, const std::string& msg, const base::Json& fields) {
    std::lock_guard<std::mutex> lock(mu);
    logs.push_back(level + ":" + msg + (fields.contains("endpoint") ? " " + fields["bin"].get<std::string>() : ""));
  };
  WriteText(dir_ + "/accounts", "+15550001111\n");
  auto d = StartDaemon(base::Background(), kFakeCLI, dir_, "", "+15550001111", std::chrono::milliseconds(0), log);
  ASSERT_TRUE(d.ok()) << d.error().message();
  const std::string sock = (*d)->SocketPath();
  EXPECT_EQ((*d)->Endpoint(), "unix:" + sock);
  struct stat st;
  ASSERT_EQ(::stat(fs::path(sock).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_THAT(Invocations(), HasSubstr("-a +15550001111 daemon --socket " + sock + " --receive-mode=manual"));
  std::atomic<int64_t> ids{0};
  auto v = socketCall(base::Background(), sock, ids, "ready", "version", base::OJson::object(), std::chrono::seconds(5));
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_FALSE((*d)->Err());

  // While the daemon holds the account, listAccounts waits for it, as
  // signal-cli does; the wait is bounded and says why.
  auto [short_ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(300));
  auto blocked = ListAccounts(short_ctx, kFakeCLI, dir_, "");
  cancel();
  EXPECT_EQ(blocked.error().message(),
            "signal: listAccounts timed out (another signal-cli may hold the account lock) (INFO  SignalAccount - "
            "Config file is in use by another instance, waiting…)");
  (*d)->Stop();
  EXPECT_FALSE(fs::exists(fs::path(sock).parent_path()));
  // Stopped, the account can be removed, and is no longer listed.
  ASSERT_FALSE(DeleteLocalAccountData(base::Background(), kFakeCLI, dir_, "+15550001111"));
  EXPECT_TRUE(ListAccounts(base::Background(), kFakeCLI, dir_, "")->empty());
  EXPECT_THAT(Invocations(), HasSubstr("-a +15550001111 deleteLocalAccountData --ignore-registered"));
  EXPECT_TRUE((*d)->Done()->Done());
  EXPECT_EQ((*d)->Err().value_or(""), "signal: terminated");
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_THAT(logs, ::testing::Contains("info:signal-cli daemon ready " + kFakeCLI));
  EXPECT_THAT(logs, ::testing::Contains(HasSubstr("debug:signal-cli: INFO  SocketHandler - Started JSON-RPC server")));
}

TEST_F(FakeCLITest, DaemonStartupFailures) {
  WriteText(dir_ + "/daemon.mode", "exit\n");
  auto exited = StartDaemon(base::Background(), kFakeCLI, dir_, "", "+1555", std::chrono::milliseconds(0), nullptr);
  ASSERT_FALSE(exited.ok());
  EXPECT_EQ(exited.error().message(),
            "signal daemon: exited during startup: exit status 3 (WARN  line two | ERROR  line three | ERROR  User "
            "+1555 is not registered.)");

  WriteText(dir_ + "/daemon.mode", "silent\n");
  auto silent = StartDaemon(base::Background(), kFakeCLI, dir_, "", "", std::chrono::milliseconds(600), nullptr);
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().message(),
            "signal daemon: not ready after 600ms (INFO  DaemonCommand - Starting daemon in multi-account mode)");

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto cancelled = StartDaemon(ctx, kFakeCLI, dir_, "", "", std::chrono::milliseconds(0), nullptr);
  EXPECT_EQ(cancelled.error(), base::Canceled());
}

}  // namespace
}  // namespace parleyd::signalcli
