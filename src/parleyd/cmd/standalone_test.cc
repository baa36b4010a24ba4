#include "parleyd/cmd/standalone.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "parleyd/transport/imessage/imessage.h"
#include "parleyd/transport/wechat/wechat.h"
#include "base/file.h"

namespace parleyd::cmd {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A pid that certainly names no process: a child that has been reaped.
pid_t DeadPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

struct Captured {
  int status;
  std::string out, err;
};

// A scratch HOME with a clean environment for the commands.
class StandaloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/parleyd-standalone-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    const char* old = std::getenv("HOME");
    old_home_ = old ? old : "";
    setenv("HOME", home_.c_str(), 1);
    for (const char* v : {"PARLEYD_TRANSPORT", "PARLEYD_LOG_FILE", "PARLEYD_STATE", "PARLEYD_LOG_LEVEL",
                          "PARLEYD_TELEGRAM_BOT_TOKEN"}) {
      unsetenv(v);
    }
    dir_ = home_ + "/.orlix/parleyd";
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    fs::remove_all(home_);
  }
  void WriteConfig(const std::string& text) {
    fs::create_directories(dir_);
    std::ofstream(dir_ + "/config.yaml") << text;
  }
  template <typename F>
  Captured Capture(F f) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Captured c;
    c.status = f(out, err);
    c.out = ReadAll(out);
    c.err = ReadAll(err);
    std::fclose(out);
    std::fclose(err);
    return c;
  }

  std::string home_, old_home_, dir_;
};

TEST_F(StandaloneTest, InitTwice) {
  Captured first = Capture([](std::FILE* o, std::FILE* e) { return Init(o, e); });
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out, "Created " + dir_ + "/config.yaml\nCreated " + dir_ +
                           "/credentials.yaml (chmod 0600)\n\nNext steps:\n"
                           "  1. Edit the config to choose a transport (mock / feishu)\n"
                           "  2. For feishu: fill in credentials.yaml or run\n"
                           "       keyring set orlix-parleyd feishu_app_id\n"
                           "       keyring set orlix-parleyd feishu_app_secret\n"
                           "  3. Run: parleyd start\n");
  const std::string config = Slurp(dir_ + "/config.yaml");
  Captured second = Capture([](std::FILE* o, std::FILE* e) { return Init(o, e); });
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "parleyd: " + dir_ +
                            "/config.yaml already exists; refusing to overwrite\n"
                            "edit it directly, or remove it first if you want a fresh template\n");
  EXPECT_EQ(Slurp(dir_ + "/config.yaml"), config);
}

TEST_F(StandaloneTest, StatusNoneRunningStale) {
  auto status = [this] { return Capture([](std::FILE* o, std::FILE* e) { return Status(o, e); }); };
  Captured none = status();
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "parleyd: not running (no pid file)\n");

  fs::create_directories(dir_);
  std::ofstream(dir_ + "/parleyd.pid") << "not a number\n";
  EXPECT_EQ(status().out, "parleyd: not running (no pid file)\n");

  std::ofstream(dir_ + "/parleyd.pid") << "  " << getpid() << "\n";
  Captured running = status();
  EXPECT_EQ(running.status, 0);
  EXPECT_EQ(running.out, "parleyd: running (pid " + std::to_string(getpid()) + ")\n  config: " + dir_ +
                             "/config.yaml\n  state:  " + dir_ + "/state.json\n");

  WriteConfig("logging:\n  file: /tmp/somewhere.log\npaths:\n  state: " + home_ + "/elsewhere/state.json\n");
  fs::create_directories(home_ + "/elsewhere");
  std::ofstream(home_ + "/elsewhere/parleyd.pid") << getpid() << "\n";
  running = status();
  EXPECT_EQ(running.out, "parleyd: running (pid " + std::to_string(getpid()) + ")\n  config: " + home_ +
                             "/elsewhere/config.yaml\n  state:  " + home_ +
                             "/elsewhere/state.json\n  logs:   /tmp/somewhere.log\n");

  pid_t dead = DeadPid();
  std::ofstream(home_ + "/elsewhere/parleyd.pid") << dead << "\n";
  Captured stale = status();
  EXPECT_EQ(stale.status, 1);
  EXPECT_EQ(stale.out, "parleyd: stale pid " + std::to_string(dead) + " (process not running)\n");
  EXPECT_TRUE(fs::exists(home_ + "/elsewhere/parleyd.pid"));  // left in place

  WriteConfig("logging:\n  level: loud\n");
  Captured bad = status();
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.rfind("parleyd status: config: logging.level", 0), 0u) << bad.err;
}

TEST_F(StandaloneTest, LogsPrintsAndFails) {
  auto logs = [this](std::vector<std::string> args) {
    return Capture([&](std::FILE* o, std::FILE* e) { return Logs(args, base::Background(), o, e); });
  };
  Captured none = logs({});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "parleyd logs: no log file configured (logging.file is empty)\n");

  Captured bad_flag = logs({"-x"});
  EXPECT_EQ(bad_flag.status, 2);
  EXPECT_EQ(bad_flag.err.rfind("flag provided but not defined: -x\nUsage of logs:\n", 0), 0u) << bad_flag.err;

  WriteConfig("logging:\n  file: ~/logs/p.log\n");  // logging.file is not tilde-expanded
  Captured missing = logs({});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.rfind("parleyd logs: open ~/logs/p.log: ", 0), 0u) << missing.err;

  WriteConfig("logging:\n  file: " + home_ + "/p.log\n");
  std::ofstream(home_ + "/p.log") << "line one\nline two\n";
  Captured printed = logs({});
  EXPECT_EQ(printed.status, 0);
  EXPECT_EQ(printed.out, "line one\nline two\n");
}

TEST_F(StandaloneTest, LogsFollowCopiesAppendedText) {
  const std::string file = home_ + "/f.log";
  WriteConfig("logging:\n  file: " + file + "\n");
  std::ofstream(file) << "before\n";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::FILE* out = fdopen(fds[1], "w");
  std::FILE* err = std::tmpfile();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  int status = -1;
  std::thread follower([&, ctx = ctx] {
    status = Logs({"-f"}, ctx, out, err);
    std::fclose(out);
  });
  std::string got;
  auto read_until = [&](const std::string& want) {
    char buf[256];
    while (got.find(want) == std::string::npos) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  };
  read_until("before\n");
  std::ofstream(file, std::ios::app) << "after\n";
  read_until("after\n");
  cancel();
  follower.join();
  close(fds[0]);
  std::fclose(err);
  EXPECT_EQ(got, "before\nafter\n");
  EXPECT_EQ(status, 1);  // following ends only by interruption
}

TEST_F(StandaloneTest, PidFileOwnership) {
  const std::string path = PidFilePath(home_ + "/run/state.json");
  EXPECT_EQ(path, home_ + "/run/parleyd.pid");
  pid_t running = -1;
  {
    PidFile pf;
    ASSERT_FALSE(pf.Acquire(path, &running));
    EXPECT_EQ(running, 0);
    EXPECT_EQ(Slurp(path), std::to_string(getpid()) + "\n");
    EXPECT_EQ(fs::status(home_ + "/run").permissions() & fs::perms::all, fs::perms(0700));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0644));
  }
  EXPECT_FALSE(fs::exists(path));  // removed: it held our pid

  // A live other process holds it: refused, and the file is left alone.
  pid_t parent = getppid();
  std::ofstream(path) << parent << "\n";
  {
    PidFile pf;
    ASSERT_FALSE(pf.Acquire(path, &running));
    EXPECT_EQ(running, parent);
  }
  EXPECT_EQ(Slurp(path), std::to_string(parent) + "\n");

  // A stale file is replaced; if someone else takes the file over meanwhile,
  // our exit leaves theirs in place.
  std::ofstream(path) << DeadPid() << "\n";
  {
    PidFile pf;
    ASSERT_FALSE(pf.Acquire(path, &running));
    EXPECT_EQ(running, 0);
    EXPECT_EQ(Slurp(path), std::to_string(getpid()) + "\n");
    std::ofstream(path) << parent << "\n";
  }
  EXPECT_EQ(Slurp(path), std::to_string(parent) + "\n");
}

TEST_F(StandaloneTest, TransportFactory) {
  auto cfg = config::LoadConfig("");
  ASSERT_TRUE(cfg.ok());
  config::Credentials creds;
  auto log = logger::Discard();
  struct Case {
    std::string name;
    std::string want_error;  // empty: built
  };
  const Case cases[] = {
      {"mock", ""},
      {"whatsapp", "unknown transport: whatsapp"},
      {"sms", "unknown transport: sms"},
      {"telegram", "telegram transport requires a bot token in credentials"},
      {"telegram+token", ""},
      {"slack", "slack transport requires a bot token and an app token in credentials"},
      {"slack+tokens", ""},
      {"slack+bad app token", "slack transport: AppToken must start with \"xapp-\""},
      {"discord", "discord transport requires a bot token in credentials"},
      {"discord+token", ""},
      {"feishu", "feishu transport requires AppID and AppSecret in credentials"},
      {"feishu+credentials", ""},
      {"imessage", ""},
      {"wechat", "wechat: no bound account; run `parleyd wechat login` first"},
  };
  for (const auto& c : cases) {
    config::Config conf = *cfg;
    config::Credentials cr = creds;
    conf.Transport.Name = c.name;
    if (c.name == "telegram+token") {
      conf.Transport.Name = "telegram";
      cr.Telegram.BotToken = "123:abc";
    }
    if (c.name.rfind("slack+", 0) == 0) {
      conf.Transport.Name = "slack";
      cr.Slack.BotToken = "xoxb-1-2-secret";
      cr.Slack.AppToken = c.name == "slack+tokens" ? "xapp-1-A-secret" : "xoxb-wrong-kind";
    }
    if (c.name == "feishu+credentials") {
      conf.Transport.Name = "feishu";
      conf.Transport.Feishu = config::FeishuConfig{"http://127.0.0.1:1"};
      cr.Feishu = {"cli_a", "secret"};
    }
    if (c.name == "discord+token") {
      conf.Transport.Name = "discord";
      conf.Transport.Discord = config::DiscordConfig{{"u"}, {"g"}, "http://127.0.0.1:1/api/v10"};
      cr.Discord.BotToken = "d";
    }
    auto tr = BuildTransport(conf, cr, log);
    if (c.want_error.empty()) {
      ASSERT_TRUE(tr.ok()) << tr.error().message();
      EXPECT_EQ((*tr)->Name(), conf.Transport.Name);
    } else {
      ASSERT_FALSE(tr.ok()) << c.name;
      EXPECT_EQ(tr.error().message(), c.want_error);
    }
  }
}

TEST_F(StandaloneTest, IMessageFactoryTakesTheDatabasePath) {
  auto cfg = config::LoadConfig("");
  ASSERT_TRUE(cfg.ok());
  config::Config conf = *cfg;
  conf.Transport.Name = "imessage";
  auto dflt = BuildTransport(conf, config::Credentials{}, logger::Discard());
  ASSERT_TRUE(dflt.ok()) << dflt.error().message();
  auto* t = dynamic_cast<imessage::Transport*>(dflt->get());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->db_path(), home_ + "/Library/Messages/chat.db");
  EXPECT_EQ(t->poll_interval(), imessage::kDefaultPollInterval);

  conf.Transport.IMessage = config::IMessageConfig{"/data/chat.db", {"ada@example.com"}};
  auto set = BuildTransport(conf, config::Credentials{}, logger::Discard());
  ASSERT_TRUE(set.ok()) << set.error().message();
  EXPECT_EQ(dynamic_cast<imessage::Transport*>(set->get())->db_path(), "/data/chat.db");
}

TEST_F(StandaloneTest, WechatFactoryReadsTheStateFileAndQuota) {
  auto cfg = config::LoadConfig("");
  ASSERT_TRUE(cfg.ok());
  config::Config conf = *cfg;
  conf.Transport.Name = "wechat";
  conf.Transport.Wechat = config::WechatConfig{3, std::chrono::minutes(5), "", ""};
  ASSERT_EQ(conf.Paths.WechatState, home_ + "/.orlix/parleyd/wechat.json");
  ASSERT_FALSE(base::WriteFileAtomic(
      conf.Paths.WechatState,
      R"({"credentials":{"bot_token":"t","ilink_bot_id":"b","ilink_user_id":"","base_url":"http://127.0.0.1:1"}})"));
  auto tr = BuildTransport(conf, config::Credentials{}, logger::Discard());
  ASSERT_TRUE(tr.ok()) << tr.error().message();
  auto* w = dynamic_cast<wechat::Transport*>(tr->get());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->quota().per(), 3);
  EXPECT_EQ(w->quota().window(), std::chrono::minutes(5));
  EXPECT_TRUE(w->Capabilities().DeferUntilTurnEnd);
}

TEST(SignalContext, FirstSignalCancelsLaterOnesAreAbsorbed) {
  SignalContext sig;
  EXPECT_FALSE(sig.ctx()->Done());
  ASSERT_EQ(raise(SIGINT), 0);
  EXPECT_TRUE(sig.ctx()->WaitFor(std::chrono::seconds(10)));
  ASSERT_EQ(raise(SIGTERM), 0);  // absorbed: the test process lives on
  EXPECT_EQ(sig.ctx()->Err().message(), "context canceled");
}

}  // namespace
}  // namespace parleyd::cmd
