// Drives the real parleyd binary in a scratch HOME: `parleyd start` on the mock
// channel with the example agent, and the other standalone commands around it.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/json.h"
#include "base/line_reader.h"
#include "base/process.h"
#include "parleyd/state/state.h"
#include "testing/fake_discord/fake_discord.h"
#include "testing/fake_slack/fake_slack.h"
#include "testing/fake_telegram/fake_telegram.h"

namespace parleyd::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One parleyd process with piped standard streams.
class Gateway {
 public:
  Gateway(const std::string& home, std::vector<std::string> args,
          std::vector<std::pair<std::string, std::string>> env = {}) {
    base::SpawnOptions opts;
    opts.program = std::string(PARLEY_BIN_DIR) + "/parleyd";
    opts.args = std::move(args);
    opts.env_overrides = {{"HOME", home},
                          {"PARLEYD_CODING_AGENT_BIN", std::string(PARLEY_BIN_DIR) + "/echo-agent"},
                          {"DBUS_SESSION_BUS_ADDRESS", ""}};
    for (auto& e : env) opts.env_overrides.push_back(std::move(e));
    opts.env_remove = {"PARLEYD_TRANSPORT", "PARLEYD_LOG_FILE", "PARLEYD_LOG_LEVEL", "PARLEYD_STATE",
                       "PARLEYD_TELEGRAM_BOT_TOKEN", "PARLEYD_CONVERSATION_CWD", "PARLEYD_SLACK_BOT_TOKEN",
                       "PARLEYD_SLACK_APP_TOKEN", "PARLEYD_DISCORD_BOT_TOKEN"};
    auto p = base::Process::Spawn(opts);
    if (!p.ok()) {
      ADD_FAILURE() << p.error().message();
      return;
    }
    proc_ = std::move(*p);
    out_ = std::make_unique<base::LineReader>(proc_->stdout_fd(), 1 << 20);
    err_thread_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = read(proc_->stderr_fd(), buf, sizeof buf);
        if (n > 0) {
          std::lock_guard<std::mutex> l(mu_);
          err_.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          break;
        }
      }
    });
  }
  ~Gateway() {
    if (proc_ && !proc_->Exited()) (void)proc_->Signal(SIGKILL);
    if (err_thread_.joinable()) err_thread_.join();
  }
  bool ok() const { return proc_ != nullptr; }
  pid_t pid() const { return proc_->pid(); }

  void Send(const std::string& chat, const std::string& user, const std::string& text) {
    base::Json line = {{"chatId", chat}, {"userId", user}, {"text", text}};
    ASSERT_FALSE(base::WriteAll(proc_->stdin_fd(), base::EncodeJSON(line) + "\n", base::Background()));
  }
  void CloseInput() { proc_->CloseStdin(); }

  // The next standard-output line for which pred holds (earlier ones are kept
  // in Seen()); empty after 20 s or at the end of output.
  std::string Await(const std::function<bool(const std::string&)>& pred) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
    for (;;) {
      auto line = out_->ReadLine(ctx);
      if (!line.ok()) {
        cancel();
        return "";
      }
      seen_.push_back(*line);
      if (pred(*line)) {
        cancel();
        return *line;
      }
    }
  }
  // The text of the next "send" record whose text contains `part`.
  std::string AwaitSend(const std::string& part) {
    std::string line = Await([&](const std::string& l) {
      auto j = base::ParseJSON(l);
      return j.ok() && j->is_object() && j->value("action", "") == "send" &&
             j->value("text", "").find(part) != std::string::npos;
    });
    if (line.empty()) return "";
    return base::ParseJSON(line)->value("text", "");
  }
  const std::vector<std::string>& Seen() const { return seen_; }

  // Waits for exit; the rest of standard output and all of standard error.
  int Finish(std::string* rest_out = nullptr) {
    std::string rest;
    for (;;) {
      auto line = out_->ReadLine(base::Background());
      if (!line.ok()) break;
      rest += *line + "\n";
    }
    if (rest_out) *rest_out = rest;
    auto st = proc_->WaitFor(30s);
    if (!st) {
      ADD_FAILURE() << "parleyd did not exit";
      (void)proc_->Signal(SIGKILL);
      st = proc_->WaitFor(10s);
    }
    err_thread_.join();
    return st ? st->code : -1;
  }
  std::string Stderr() {
    std::lock_guard<std::mutex> l(mu_);
    return err_;
  }

 private:
  std::unique_ptr<base::Process> proc_;
  std::unique_ptr<base::LineReader> out_;
  std::vector<std::string> seen_;
  std::thread err_thread_;
  std::mutex mu_;
  std::string err_;
};

class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/parleyd-start-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    dir_ = home_ + "/.orlix/parleyd";
  }
  void TearDown() override { fs::remove_all(home_); }
  void WriteConfig(const std::string& text) {
    fs::create_directories(dir_);
    std::ofstream(dir_ + "/config.yaml") << text;
  }
  // A short-lived command: status, exit code, stdout, stderr.
  int RunCommand(std::vector<std::string> args, std::string* out, std::string* err) {
    Gateway g(home_, std::move(args));
    if (!g.ok()) return -1;
    g.CloseInput();
    int code = g.Finish(out);
    *err = g.Stderr();
    return code;
  }
  base::Json State() {
    auto j = base::ParseJSON(Slurp(dir_ + "/state.json"));
    return j.ok() ? *j : base::Json();
  }

  std::string home_, dir_;
};

TEST_F(StartTest, ConversationWithTheExampleAgent) {
  Gateway g(home_, {"start"});
  ASSERT_TRUE(g.ok());
  ASSERT_EQ(g.Await([](const std::string& l) { return l.empty(); }), "");  // end of the banner
  EXPECT_EQ(g.Seen().front(), "parleyd dev");
  EXPECT_EQ(g.Seen()[2], "  transport:   mock");
  EXPECT_TRUE(fs::exists(dir_ + "/parleyd.pid"));

  // A running gateway is reported by `parleyd status`.
  std::string out, err;
  EXPECT_EQ(RunCommand({"status"}, &out, &err), 0);
  EXPECT_EQ(out.substr(0, out.find('\n')), "parleyd: running (pid " + std::to_string(g.pid()) + ")");

  g.Send("c", "u", "hello");
  EXPECT_EQ(g.AwaitSend("思考："), "思考：\nThe user wrote 5 bytes; I will echo them back.");
  EXPECT_EQ(g.AwaitSend("调用工具"), "调用工具：`recall`");
  EXPECT_EQ(g.AwaitSend("Echo:"), "Echo: hello (first message of this session)");

  base::Json entry = State()["sessions"]["u::c"];
  const std::string session = entry.value("sessionPath", "");
  EXPECT_EQ(session.rfind(home_ + "/.echo-agent/sessions/", 0), 0u) << State().dump();

  // Messages of a conversation whose turn still runs are steered into it, so
  // wait until the pool has nobody in flight (asked from another chat).
  auto await_idle = [&] {
    for (int i = 0; i < 100; ++i) {
      g.Send("probe", "p", "/whoami");
      if (g.AwaitSend("- **连接池**").find("0 进行中") != std::string::npos) return;
    }
    ADD_FAILURE() << "turn did not end";
  };
  await_idle();
  g.Send("c", "u", "/whoami");
  std::string whoami = g.AwaitSend("- **用户**：`u`");
  EXPECT_NE(whoami.find("- **用户**：`u`"), std::string::npos) << whoami;
  EXPECT_NE(whoami.find("- **会话**：`" + session + "`"), std::string::npos) << whoami;
  EXPECT_NE(whoami.find("- **连接池**：1/8 会话，0 进行中"), std::string::npos) << whoami;

  // The agent remembers the session's earlier messages.
  g.Send("c", "u", "second");
  EXPECT_EQ(g.AwaitSend("Echo:"), "Echo: second (message 2 of this session; before this you said \"hello\")");
  await_idle();

  g.Send("c", "u", "/new");
  EXPECT_EQ(g.AwaitSend("已开启新会话"), "已开启新会话（已凝结 2 条记忆到长期记忆），下一条消息将从空上下文开始。");
  EXPECT_EQ(State()["sessions"]["u::c"].value("sessionPath", "x"), "");

  g.Send("c", "u", "fresh");
  EXPECT_EQ(g.AwaitSend("Echo:"), "Echo: fresh (first message of this session)");
  const std::string fresh = State()["sessions"]["u::c"].value("sessionPath", "");
  EXPECT_FALSE(fresh.empty());
  EXPECT_NE(fresh, session);

  g.CloseInput();
  EXPECT_EQ(g.Finish(), 0);
  EXPECT_NE(g.Stderr().find("parleyd shut down cleanly"), std::string::npos) << g.Stderr();
  EXPECT_FALSE(fs::exists(dir_ + "/parleyd.pid"));
}

TEST_F(StartTest, SigintIsACleanStop) {
  Gateway g(home_, {"start"});
  ASSERT_TRUE(g.ok());
  ASSERT_EQ(g.Await([](const std::string& l) { return l.empty(); }), "");
  ASSERT_EQ(kill(g.pid(), SIGINT), 0);
  EXPECT_EQ(g.Finish(), 0);
  EXPECT_NE(g.Stderr().find("parleyd shut down cleanly"), std::string::npos) << g.Stderr();
  EXPECT_FALSE(fs::exists(dir_ + "/parleyd.pid"));
}

TEST_F(StartTest, RefusesWhileAnotherGatewayRuns) {
  fs::create_directories(dir_);
  const std::string live = std::to_string(getpid()) + "\n";  // this test process is alive
  std::ofstream(dir_ + "/parleyd.pid") << live;
  std::string out, err;
  EXPECT_EQ(RunCommand({"start"}, &out, &err), 1);
  EXPECT_EQ(err, "parleyd start: already running (pid " + std::to_string(getpid()) + ")\n");
  EXPECT_EQ(out, "");
  EXPECT_EQ(Slurp(dir_ + "/parleyd.pid"), live);
}

TEST_F(StartTest, FailuresBeforeTheBanner) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    int code;
    std::string err_prefix;
  };
  const Case cases[] = {
      {{"start", "-transport", "whatsapp"}, "", 1, "parleyd start: transport: unknown transport: whatsapp\n"},
      {{"start", "--transport=telegram"}, "", 1,
       "parleyd start: transport: telegram transport requires a bot token in credentials\n"},
      {{"start"}, "logging:\n  level: WARN\n", 1, "parleyd start: load config: config: logging.level must be"},
      {{"start", "-x"}, "", 2, "flag provided but not defined: -x\nUsage of start:\n"},
      {{"start", "-config"}, "", 2, "flag needs an argument: -config\nUsage of start:\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    if (!c.config.empty()) WriteConfig(c.config);
    std::string out, err;
    EXPECT_EQ(RunCommand(c.args, &out, &err), c.code) << c.args.back();
    EXPECT_EQ(err.substr(0, c.err_prefix.size()), c.err_prefix);
    EXPECT_EQ(out, "");  // no banner
    EXPECT_FALSE(fs::exists(dir_ + "/parleyd.pid"));
  }
}

TEST_F(StartTest, LogFileLevelAndTheLogsCommand) {
  const std::string file = home_ + "/logs/parleyd.log";
  for (const char* level : {"warn", "info"}) {
    WriteConfig(std::string("logging:\n  level: ") + level + "\n  file: " + file + "\n");
    Gateway g(home_, {"start"});
    ASSERT_TRUE(g.ok());
    g.CloseInput();
    EXPECT_EQ(g.Finish(), 0);
    if (std::string(level) == "warn") {
      EXPECT_EQ(Slurp(file), "");  // info entries dropped on both outputs
      EXPECT_EQ(g.Stderr().find("starting transport"), std::string::npos);
    }
  }
  std::string out, err;
  EXPECT_EQ(RunCommand({"logs"}, &out, &err), 0);
  EXPECT_EQ(out, Slurp(file));
  std::stringstream lines(out);
  std::string first;
  std::getline(lines, first);
  auto entry = base::ParseOrderedJSON(first);
  ASSERT_TRUE(entry.ok()) << first;
  EXPECT_EQ((*entry)["l"], "info");
  EXPECT_EQ((*entry)["msg"], "starting transport");
  EXPECT_EQ((*entry)["name"], "mock");
  EXPECT_EQ((*entry)["credentials_source"], "none");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));

  EXPECT_EQ(RunCommand({"logs", "-x"}, &out, &err), 2);
}

// The Telegram row of the factory honours transport.telegram.baseUrl: the
// gateway talks to a local fake of the Bot API through the same pipeline.
TEST_F(StartTest, TelegramThroughConfiguredBaseURL) {
  fake_telegram::FakeTelegram tg;
  ASSERT_FALSE(tg.Start());
  tg.SetLongPollCap(std::chrono::milliseconds(200));
  WriteConfig("transport:\n  name: telegram\n  telegram:\n    allowAll: true\n    baseUrl: " + tg.base_url() + "\n");
  Gateway g(home_, {"start"}, {{"PARLEYD_TELEGRAM_BOT_TOKEN", tg.token()}});
  ASSERT_TRUE(g.ok());
  ASSERT_EQ(g.Await([](const std::string& l) { return l.empty(); }), "");
  EXPECT_EQ(g.Seen()[2], "  transport:   telegram");
  EXPECT_EQ(g.Seen()[3], "  credentials: env");

  tg.PushUpdate({{"message",
                  {{"message_id", 7},
                   {"date", 1767225600},
                   {"from", {{"id", 42}, {"is_bot", false}, {"first_name", "Ada"}}},
                   {"chat", {{"id", 42}, {"type", "private"}}},
                   {"text", "hello"}}}});
  auto answered = [&] {
    for (const auto& call : tg.Calls()) {
      if ((call.method == "sendMessage" || call.method == "editMessageText") &&
          call.params.value("text", "").find("Echo: hello") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  // Each new call of any method wakes the wait; the answer is one of them.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!answered() && std::chrono::steady_clock::now() < deadline) {
    tg.WaitForCalls("", tg.Calls().size() + 1, 1s);
  }
  EXPECT_TRUE(answered());
  ASSERT_EQ(kill(g.pid(), SIGTERM), 0);
  EXPECT_EQ(g.Finish(), 0);
  EXPECT_NE(g.Stderr().find("parleyd shut down cleanly"), std::string::npos) << g.Stderr();
  EXPECT_EQ(g.Stderr().find(tg.token()), std::string::npos);  // the token is never logged
  tg.Stop();
}

// The Slack row of the factory: tokens from the environment, the Web API at
// transport.slack.apiBaseUrl (a local fake with Socket Mode).
TEST_F(StartTest, SlackThroughConfiguredAPIBaseURL) {
  fake_slack::FakeSlack slack;
  ASSERT_FALSE(slack.Start());
  WriteConfig("transport:\n  name: slack\n  slack:\n    allowedUserIds: [U42]\n    apiBaseUrl: " + slack.api_url() +
              "\n");
  Gateway g(home_, {"start"},
            {{"PARLEYD_SLACK_BOT_TOKEN", slack.bot_token()}, {"PARLEYD_SLACK_APP_TOKEN", slack.app_token()}});
  ASSERT_TRUE(g.ok());
  ASSERT_EQ(g.Await([](const std::string& l) { return l.empty(); }), "");
  EXPECT_EQ(g.Seen()[2], "  transport:   slack");
  ASSERT_TRUE(slack.WaitConnections(1, 20s)) << g.Stderr();

  for (const char* user : {"U7", "U42"}) {
    slack.PushEvent({{"type", "message"}, {"channel", "D1"}, {"channel_type", "im"}, {"user", user},
                     {"text", std::string("hello from ") + user}, {"ts", "1.0001"}});
  }
  auto answered = [&](const std::string& what) {
    for (const auto& call : slack.Calls()) {
      if ((call.method == "chat.postMessage" || call.method == "chat.update") &&
          call.params.value("text", "").find(what) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!answered("Echo: hello from U42") && std::chrono::steady_clock::now() < deadline) {
    slack.WaitForAnyCalls(slack.Calls().size() + 1, 1s);
  }
  EXPECT_TRUE(answered("Echo: hello from U42"));
  EXPECT_FALSE(answered("U7"));  // not on the allowlist
  ASSERT_EQ(kill(g.pid(), SIGTERM), 0);
  EXPECT_EQ(g.Finish(), 0);
  EXPECT_NE(g.Stderr().find("parleyd shut down cleanly"), std::string::npos) << g.Stderr();
  EXPECT_EQ(g.Stderr().find(slack.bot_token()), std::string::npos);
  EXPECT_EQ(g.Stderr().find(slack.app_token()), std::string::npos);
  slack.Stop();
}

// The Discord row of the factory honours transport.discord.apiBaseUrl; the
// gateway URL comes from the fake's GET /gateway/bot.
TEST_F(StartTest, DiscordThroughConfiguredAPIBaseURL) {
  fake_discord::FakeDiscord dc;
  dc.SetHeartbeatInterval(std::chrono::milliseconds(500));
  ASSERT_FALSE(dc.Start());
  WriteConfig("transport:\n  name: discord\n  discord:\n    allowAll: true\n    apiBaseUrl: " + dc.api_base() + "\n");
  Gateway g(home_, {"start"}, {{"PARLEYD_DISCORD_BOT_TOKEN", dc.token()}});
  ASSERT_TRUE(g.ok());
  ASSERT_EQ(g.Await([](const std::string& l) { return l.empty(); }), "");
  EXPECT_EQ(g.Seen()[2], "  transport:   discord");
  ASSERT_TRUE(dc.WaitReadyConnections(1)) << g.Stderr();
  dc.Dispatch("MESSAGE_CREATE", dc.MakeMessage("m1", "d1", "u1", "hello"));
  EXPECT_TRUE(dc.WaitFor(
      [&] {
        for (const auto& [id, m] : dc.Messages()) {
          if (m.content.find("Echo: hello") != std::string::npos) return true;
        }
        return false;
      },
      20s));
  ASSERT_EQ(kill(g.pid(), SIGTERM), 0);
  EXPECT_EQ(g.Finish(), 0);
  EXPECT_NE(g.Stderr().find("discord allowlists are empty"), std::string::npos) << g.Stderr();
  EXPECT_EQ(g.Stderr().find(dc.token()), std::string::npos);  // the token is never logged
  dc.Stop();
}

// `parleyd start` killed (SIGKILL) at random moments while turns store their
// sessions: state.json is always a complete state holding every session of
// an answered turn, a restart reads it, and the temporary files of the killed
// writes do not pile up. PARLEYD_STATE_KILLS sets the number of kills
// (scripts/faults.sh runs hundreds).
TEST_F(StartTest, KilledWhileWritingStateKeepsACompleteStateFile) {
  const char* env = std::getenv("PARLEYD_STATE_KILLS");
  const int kills = env ? std::atoi(env) : 12;
  std::mt19937 rng(20261215);
  std::set<std::string> answered;
  int chat = 0;
  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round));
    Gateway g(home_, {"start"});
    ASSERT_TRUE(g.ok());
    ASSERT_EQ(g.Await([](const std::string& l) { return l.empty(); }), "") << g.Stderr();
    // One answered turn: its session was stored before the prompt.
    const std::string first = "c" + std::to_string(chat++);
    g.Send(first, "u", "hello");
    ASSERT_NE(g.AwaitSend("Echo:"), "") << g.Stderr();
    answered.insert("u::" + first);
    // A burst of turns, each storing a session, killed at a random moment.
    for (int k = 0; k < 6; ++k) g.Send("c" + std::to_string(chat++), "u", "burst");
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
    ASSERT_EQ(kill(g.pid(), SIGKILL), 0);
    g.Finish();

    const std::string content = Slurp(dir_ + "/state.json");
    auto st = state::DecodeStateFile(dir_ + "/state.json", content);
    ASSERT_TRUE(st.ok()) << st.error().message() << "\n" << content;
    ASSERT_TRUE(content.size() > 0 && content.back() == '\n') << content;
    for (const std::string& key : answered) EXPECT_EQ(st->Sessions.count(key), 1u) << key << "\n" << content;
  }

  // A clean run after the kills leaves the state file and no temporary file.
  Gateway g(home_, {"start"});
  ASSERT_TRUE(g.ok());
  g.Send("last", "u", "hello");
  ASSERT_NE(g.AwaitSend("Echo:"), "") << g.Stderr();
  g.CloseInput();
  EXPECT_EQ(g.Finish(), 0) << g.Stderr();
  std::vector<std::string> temps;
  for (const auto& e : fs::directory_iterator(dir_)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("state.json.", 0) == 0) temps.push_back(name);
  }
  EXPECT_TRUE(temps.empty()) << temps.size() << " temporary state files, e.g. " << temps.front();
}

}  // namespace
}  // namespace parleyd::cmd
