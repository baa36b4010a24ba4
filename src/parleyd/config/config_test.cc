#include "parleyd/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace parleyd::config {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const char* const kEnvVars[] = {
    "PARLEYD_TRANSPORT",          "PARLEYD_CODING_AGENT_BIN", "PARLEYD_LOG_LEVEL",
    "PARLEYD_LOG_FILE",           "PARLEYD_CONVERSATION_CWD", "PARLEYD_STATE",
    "PARLEYD_LOGS_DIR",           "PARLEYD_FEISHU_APP_ID",    "PARLEYD_FEISHU_APP_SECRET",
    "PARLEYD_TELEGRAM_BOT_TOKEN", "PARLEYD_SLACK_BOT_TOKEN",  "PARLEYD_SLACK_APP_TOKEN",
    "PARLEYD_DISCORD_BOT_TOKEN",
};

// A scratch HOME and a clean PARLEYD_* environment for every test.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/parleyd-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    const char* old = std::getenv("HOME");
    old_home_ = old ? old : "";
    setenv("HOME", home_.c_str(), 1);
    for (const char* v : kEnvVars) unsetenv(v);
    dir_ = home_ + "/.orlix/parleyd";
  }
  void TearDown() override {
    for (const char* v : kEnvVars) unsetenv(v);
    setenv("HOME", old_home_.c_str(), 1);
    fs::remove_all(home_);
  }
  std::string Write(const std::string& name, const std::string& text, fs::perms perms = fs::perms(0600)) {
    std::string path = dir_ + "/" + name;
    fs::create_directories(dir_);
    std::ofstream(path) << text;
    fs::permissions(path, perms);
    return path;
  }
  static std::string Slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Credentials with the warnings captured.
  base::Result<Credentials> Load(keychain::Keychain& kc, std::string* warnings) {
    std::FILE* f = std::tmpfile();
    auto c = LoadCredentials(kc, f);
    std::rewind(f);
    char buf[4096];
    size_t n;
    warnings->clear();
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) warnings->append(buf, n);
    std::fclose(f);
    return c;
  }

  std::string home_, old_home_, dir_;
};

TEST_F(ConfigTest, DefaultsForMissingAndEmptyPath) {
  for (const std::string& path : {home_ + "/nope.yaml", std::string()}) {
    auto c = LoadConfig(path);
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->Transport.Name, "mock");
    EXPECT_FALSE(c->Transport.Mock.has_value());
    EXPECT_FALSE(c->Transport.Telegram.has_value());
    EXPECT_EQ(c->HostClient.PoolMaxSize, 8);
    EXPECT_EQ(c->HostClient.HandshakeTimeout, seconds(30));
    EXPECT_EQ(c->HostClient.CloseTimeout, seconds(5));
    EXPECT_EQ(c->HostClient.QueueTimeout, std::chrono::minutes(10));
    EXPECT_EQ(c->HostClient.CodingAgentBin, "");
    EXPECT_EQ(c->Logging.Level, "info");
    EXPECT_EQ(c->Logging.File, "");
    EXPECT_EQ(c->Paths.ConversationCwd, dir_ + "/conversation");
    EXPECT_EQ(c->Paths.State, dir_ + "/state.json");
    EXPECT_EQ(c->Paths.LogsDir, dir_ + "/logs");
    EXPECT_EQ(c->Paths.WechatState, dir_ + "/wechat.json");
    EXPECT_EQ(c->Paths.WhatsappState, dir_ + "/whatsapp.db");
  }
  auto path = DefaultConfigPath();
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, dir_ + "/config.yaml");
}

TEST_F(ConfigTest, FileValuesAndTransportRecords) {
  std::string path = Write("config.yaml", R"(
transport:
  name: telegram
  mock: {}
  telegram:
    allowedUserIds: [42, 9007199254740993]
    baseUrl: http://127.0.0.1:9999
  wechat:
    quotaPerWindow: 7
    quotaWindow: 2m30s
    apiBaseUrl: http://127.0.0.1:6/ilink
    cdnBaseUrl: http://127.0.0.1:6/c2c
  slack:
    allowedChannelIds: [C1]
    apiBaseUrl: http://127.0.0.1:8888/api
  discord:
    allowedGuildIds: [G1]
    apiBaseUrl: http://127.0.0.1:7/api/v10
hostClient:
  codingAgentBin: /opt/agent
  codingAgentArgs: [some-agent-acp, --verbose]
  agentProtocol: acp
  permission: reject
  poolMaxSize: 0
  handshakeTimeout: 1.5s
  closeTimeout: 2m
  queueTimeout: 45s
logging:
  level: debug
  file: ~/x.log
paths:
  state: ~/x.json
  conversationCwd: "~"
  logsDir: ~other/logs
unknownKey: 1
)");
  auto c = LoadConfig(path);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Transport.Name, "telegram");
  EXPECT_TRUE(c->Transport.Mock.has_value());
  ASSERT_TRUE(c->Transport.Telegram.has_value());
  EXPECT_EQ(c->Transport.Telegram->AllowedUserIDs, (std::vector<int64_t>{42, 9007199254740993LL}));
  EXPECT_EQ(c->Transport.Telegram->BaseURL, "http://127.0.0.1:9999");
  ASSERT_TRUE(c->Transport.Wechat.has_value());
  EXPECT_EQ(c->Transport.Wechat->QuotaPerWindow, 7);
  EXPECT_EQ(c->Transport.Wechat->QuotaWindow, seconds(150));
  EXPECT_EQ(c->Transport.Wechat->APIBaseURL, "http://127.0.0.1:6/ilink");
  EXPECT_EQ(c->Transport.Wechat->CDNBaseURL, "http://127.0.0.1:6/c2c");
  ASSERT_TRUE(c->Transport.Slack.has_value());
  EXPECT_EQ(c->Transport.Slack->AllowedChannelIDs, std::vector<std::string>{"C1"});
  EXPECT_EQ(c->Transport.Slack->APIBaseURL, "http://127.0.0.1:8888/api");
  ASSERT_TRUE(c->Transport.Discord.has_value());
  EXPECT_EQ(c->Transport.Discord->AllowedGuildIDs, (std::vector<std::string>{"G1"}));
  EXPECT_EQ(c->Transport.Discord->APIBaseURL, "http://127.0.0.1:7/api/v10");
  EXPECT_EQ(c->HostClient.CodingAgentBin, "/opt/agent");
  EXPECT_EQ(c->HostClient.CodingAgentArgs, (std::vector<std::string>{"some-agent-acp", "--verbose"}));
  EXPECT_EQ(c->HostClient.AgentProtocol, "acp");
  EXPECT_EQ(c->HostClient.Permission, "reject");
  EXPECT_EQ(c->HostClient.PoolMaxSize, 8);  // 0 takes the default
  EXPECT_EQ(c->HostClient.HandshakeTimeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(c->HostClient.CloseTimeout, seconds(120));
  EXPECT_EQ(c->HostClient.QueueTimeout, seconds(45));
  EXPECT_EQ(c->Logging.Level, "debug");
  EXPECT_EQ(c->Logging.File, "~/x.log");  // only the paths are expanded
  EXPECT_EQ(c->Paths.State, home_ + "/x.json");
  EXPECT_EQ(c->Paths.ConversationCwd, home_);
  EXPECT_EQ(c->Paths.LogsDir, "~other/logs");
}

TEST_F(ConfigTest, EnvironmentOverrides) {
  std::string path = Write("config.yaml", "transport:\n  name: slack\nlogging:\n  level: warn\n");
  setenv("PARLEYD_TRANSPORT", "", 1);  // empty: no override
  auto c = LoadConfig(path);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Transport.Name, "slack");

  setenv("PARLEYD_TRANSPORT", "telegram", 1);
  setenv("PARLEYD_CODING_AGENT_BIN", "/bin/agent", 1);
  setenv("PARLEYD_LOG_LEVEL", "error", 1);
  setenv("PARLEYD_LOG_FILE", "/tmp/l.log", 1);
  setenv("PARLEYD_CONVERSATION_CWD", "~/conv", 1);
  setenv("PARLEYD_STATE", "~/s.json", 1);
  setenv("PARLEYD_LOGS_DIR", "/var/l", 1);
  c = LoadConfig(path);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Transport.Name, "telegram");
  EXPECT_EQ(c->HostClient.CodingAgentBin, "/bin/agent");
  EXPECT_EQ(c->Logging.Level, "error");
  EXPECT_EQ(c->Logging.File, "/tmp/l.log");
  EXPECT_EQ(c->Paths.ConversationCwd, home_ + "/conv");
  EXPECT_EQ(c->Paths.State, home_ + "/s.json");
  EXPECT_EQ(c->Paths.LogsDir, "/var/l");

  setenv("PARLEYD_LOG_LEVEL", "verbose", 1);  // environment values are validated too
  c = LoadConfig(path);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "config: logging.level must be one of [debug, info, warn, error], got \"verbose\"");
}

TEST_F(ConfigTest, ValidationAndParseErrors) {
  struct Case {
    std::string yaml;
    std::string want;  // exact text, or a prefix when it ends with "*"
  };
  const Case cases[] = {
      {"transport:\n  name: sms\n",
       "config: transport.name must be one of [mock, feishu, wechat, telegram, slack, discord, signal, whatsapp, "
       "imessage], got \"sms\""},
      {"transport:\n  name: whatsapp\nhostClient:\n  poolMaxSize: -1\n",
       "config: hostClient.poolMaxSize must be >= 1, got -1"},
      {"hostClient:\n  handshakeTimeout: -1h\n", "config: hostClient.handshakeTimeout must be > 0, got -1h0m0s"},
      {"hostClient:\n  closeTimeout: -500ms\n", "config: hostClient.closeTimeout must be > 0, got -500ms"},
      {"hostClient:\n  queueTimeout: -1s\n", "config: hostClient.queueTimeout must be > 0, got -1s"},
      {"hostClient:\n  handshakeTimeout: -1ns\n  closeTimeout: -2s\n",
       "config: hostClient.handshakeTimeout must be > 0, got -1ns"},
      {"hostClient:\n  poolMaxSize: 0\n  closeTimeout: -1m30s\n  handshakeTimeout: 0s\n",
       "config: hostClient.closeTimeout must be > 0, got -1m30s"},
      {"hostClient:\n  agentProtocol: ACP\n",
       "config: hostClient.agentProtocol must be one of [rpc, acp], got \"ACP\""},
      {"hostClient:\n  permission: always\n",
       "config: hostClient.permission must be one of [ask, allow, reject], got \"always\""},
      {"logging:\n  level: WARN\n",
       "config: logging.level must be one of [debug, info, warn, error], got \"WARN\""},
      {"transport: [\n", "parse config PATH: *"},
      {"hostClient:\n  poolMaxSize: lots\n", "parse config PATH: *"},
      {"hostClient:\n  handshakeTimeout: soon\n", "parse config PATH: *"},
      {"transport:\n  telegram:\n    allowedUserIds: [abc]\n", "parse config PATH: *"},
      {"- a\n- b\n", "parse config PATH: *"},
  };
  for (const auto& c : cases) {
    std::string path = Write("config.yaml", c.yaml);
    std::string want = c.want;
    if (auto p = want.find("PATH"); p != std::string::npos) want.replace(p, 4, path);
    auto got = LoadConfig(path);
    ASSERT_FALSE(got.ok()) << c.yaml;
    if (!want.empty() && want.back() == '*') {
      want.pop_back();
      EXPECT_EQ(got.error().message().substr(0, want.size()), want) << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), want);
    }
  }
  // A path that cannot be read (a directory) is a read error.
  fs::create_directories(dir_ + "/adir");
  auto got = LoadConfig(dir_ + "/adir");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("read config " + dir_ + "/adir: ", 0), 0u) << got.error().message();
}

TEST_F(ConfigTest, MissingHomeFailsEvenWithEverySetting) {
  unsetenv("HOME");
  auto c = LoadConfig("");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message().rfind("resolve home dir: ", 0), 0u);
  EXPECT_FALSE(DefaultConfigPath().ok());
}

TEST_F(ConfigTest, DescribeSourcesLabels) {
  struct Case {
    bool k, f, e;
    const char* want;
  };
  const Case cases[] = {
      {true, true, true, "merged (keychain + file + env)"},
      {false, true, true, "merged (file + env)"},
      {true, false, true, "merged (keychain + env)"},
      {true, true, false, "merged (keychain + file)"},
      {false, false, true, "env"},
      {false, true, false, "credentials.yaml"},
      {true, false, false, "keychain"},
      {false, false, false, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeSources(c.k, c.f, c.e), c.want);
}

TEST_F(ConfigTest, CredentialPrecedence) {
  keychain::MapKeychain kc;
  kc.Set(kKeychainService, "telegram_bot_token", "from-keychain");
  kc.Set("another-service", "slack_bot_token", "wrong-service");
  Write("credentials.yaml",
        "telegram:\n  botToken: from-file\nslack:\n  botToken: file-bot\n  appToken: file-app\n"
        "discord:\n  botToken: file-discord\n");
  setenv("PARLEYD_DISCORD_BOT_TOKEN", "env-discord", 1);
  setenv("PARLEYD_SLACK_APP_TOKEN", "", 1);  // empty: not a value
  std::string warnings;
  auto c = Load(kc, &warnings);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Telegram.BotToken, "from-keychain");  // the file never replaces the keychain
  EXPECT_EQ(c->Slack.BotToken, "file-bot");
  EXPECT_EQ(c->Slack.AppToken, "file-app");
  EXPECT_EQ(c->Discord.BotToken, "env-discord");  // the environment beats both
  EXPECT_EQ(c->Feishu.AppID, "");
  EXPECT_EQ(c->Source, "merged (keychain + file + env)");
  EXPECT_EQ(warnings, "");

  setenv("PARLEYD_TELEGRAM_BOT_TOKEN", "env-telegram", 1);
  c = Load(kc, &warnings);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Telegram.BotToken, "env-telegram");
}

TEST_F(ConfigTest, CredentialSourcesAndWarnings) {
  keychain::MapKeychain empty;
  std::string warnings;
  auto c = Load(empty, &warnings);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Source, "none");

  // An empty but readable file still counts as a source; loose permissions warn.
  std::string path = Write("credentials.yaml", "", fs::perms(0644));
  c = Load(empty, &warnings);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Source, "credentials.yaml");
  EXPECT_EQ(warnings, "warning: " + path + " has permissions 644; recommended 0600 (chmod 0600 " + path + ")\n");

  // A failing keychain warns per key and counts as no value.
  keychain::MapKeychain broken;
  broken.Fail(kKeychainService, "feishu_app_id", base::Error::New("keychain is locked"));
  broken.Set(kKeychainService, "feishu_app_secret", "s3cret");
  fs::permissions(path, fs::perms(0600));
  c = Load(broken, &warnings);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(warnings, "warning: keychain unavailable for feishu_app_id: keychain is locked\n");
  EXPECT_EQ(c->Feishu.AppSecret, "s3cret");
  EXPECT_EQ(c->Source, "merged (keychain + file)");

  Write("credentials.yaml", "telegram: [1, 2]\n");
  c = Load(empty, &warnings);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message().rfind("parse " + path + ": ", 0), 0u) << c.error().message();
}

TEST_F(ConfigTest, GenerateTemplateNeverOverwrites) {
  TemplatePaths p;
  ASSERT_FALSE(GenerateTemplate(&p)) << "first run";
  EXPECT_EQ(p.ConfigPath, dir_ + "/config.yaml");
  EXPECT_EQ(p.CredentialsPath, dir_ + "/credentials.yaml");
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::status(p.CredentialsPath).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(Slurp(p.ConfigPath), ConfigTemplate());
  EXPECT_EQ(Slurp(p.CredentialsPath), CredentialsTemplate());

  // The template is a valid configuration that restates the defaults.
  auto c = LoadConfig(p.ConfigPath);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Transport.Name, "mock");
  EXPECT_EQ(c->HostClient.PoolMaxSize, 8);
  EXPECT_EQ(c->HostClient.HandshakeTimeout, seconds(30));
  keychain::MapKeychain empty;
  std::string warnings;
  auto creds = Load(empty, &warnings);
  ASSERT_TRUE(creds.ok()) << creds.error().message();
  EXPECT_EQ(creds->Source, "credentials.yaml");
  EXPECT_EQ(warnings, "");

  // Second run: refused, nothing changes.
  std::ofstream(p.ConfigPath) << "edited: true\n";
  std::ofstream(p.CredentialsPath) << "telegram:\n  botToken: mine\n";
  TemplatePaths again;
  base::Error e = GenerateTemplate(&again);
  EXPECT_TRUE(e.Is(ErrAlreadyInitialized())) << e.message();
  EXPECT_EQ(e.message(), "config: already initialized");
  EXPECT_EQ(again.ConfigPath, p.ConfigPath);
  EXPECT_EQ(again.CredentialsPath, "");
  EXPECT_EQ(Slurp(p.ConfigPath), "edited: true\n");

  // Only config.yaml removed: it is rewritten, the credentials stay.
  fs::remove(p.ConfigPath);
  ASSERT_FALSE(GenerateTemplate(&again));
  EXPECT_EQ(again.CredentialsPath, p.CredentialsPath);
  EXPECT_EQ(Slurp(p.ConfigPath), ConfigTemplate());
  EXPECT_EQ(Slurp(p.CredentialsPath), "telegram:\n  botToken: mine\n");
}

TEST_F(ConfigTest, GenerateTemplateDoesNotFollowLinks) {
  fs::create_directories(dir_);
  std::string victim = home_ + "/victim";
  std::ofstream(victim) << "precious\n";
  // A link at config.yaml counts as "exists"; its target is untouched.
  fs::create_symlink(victim, dir_ + "/config.yaml");
  TemplatePaths p;
  EXPECT_TRUE(GenerateTemplate(&p).Is(ErrAlreadyInitialized()));
  EXPECT_EQ(Slurp(victim), "precious\n");

  // A dangling link at credentials.yaml is kept and never written through.
  fs::remove(dir_ + "/config.yaml");
  std::string elsewhere = home_ + "/elsewhere.yaml";
  fs::create_symlink(elsewhere, dir_ + "/credentials.yaml");
  ASSERT_FALSE(GenerateTemplate(&p));
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_TRUE(fs::is_symlink(dir_ + "/credentials.yaml"));
}

TEST_F(ConfigTest, ConfigTemplateShape) {
  const std::string& t = ConfigTemplate();
  EXPECT_NE(t.find("# Which IM transport to run.\n"), std::string::npos);
  EXPECT_NE(t.find("# One of: mock, feishu, wechat, telegram, slack, discord, signal, whatsapp, imessage\n"),
            std::string::npos);
  EXPECT_NE(t.find("\n  name: mock\n"), std::string::npos);
  size_t lines = static_cast<size_t>(std::count(t.begin(), t.end(), '\n'));
  EXPECT_GE(lines, 45u);
  EXPECT_LE(lines, 56u);
  for (const char* key : {"feishu", "appId", "appSecret", "telegram", "botToken", "slack", "appToken", "discord"}) {
    EXPECT_NE(CredentialsTemplate().find(key), std::string::npos) << key;
  }
}

}  // namespace
}  // namespace parleyd::config
