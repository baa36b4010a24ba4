// Drives the real parleyd binary in a scratch HOME: `parleyd start` on the mock
// channel with the example agent, and the other standalone commands around it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/json.h"
#include "base/line_reader.h"
#include "base/process.h"
#include "parleyd/state/state.h"
#include "base/file.h"
#include "parleyd/httpx/httpx.h"
#include "parleyd/transport/signal/rpc.h"
#include "parleyd/transport/wechat/state.h"
#include "testing/fake_discord/fake_discord.h"
#include "testing/fake_ilink/fake_ilink.h"
#include "testing/fake_signal/fake_signal.h"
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

// ---- pairing, standalone ----------------------------------------------------------

// The code in a pairing reply ("" when the text is not one).
std::string PairingCode(const std::string& text) {
  static const std::regex re("配对码：([A-Z2-9]{8})\n请让这台电脑的主人运行：parleyd pairing approve ([A-Z2-9]{8})$");
  std::smatch m;
  if (!std::regex_search(text, m, re) || m[1] != m[2]) return "";
  return m[1];
}

// A stranger on Telegram gets one code and never reaches the agent; `parleyd
// pairing approve` admits the next message on the running gateway (nothing
// older is replayed); `revoke` shuts the sender out; four strangers get three
// codes.
TEST_F(StartTest, TelegramStrangersPairWithTheRunningGateway) {
  fake_telegram::FakeTelegram tg;
  ASSERT_FALSE(tg.Start());
  tg.SetLongPollCap(std::chrono::milliseconds(200));
  WriteConfig("transport:\n  name: telegram\n  telegram:\n    baseUrl: " + tg.base_url() + "\n");
  Gateway g(home_, {"start"}, {{"PARLEYD_TELEGRAM_BOT_TOKEN", tg.token()}});
  ASSERT_TRUE(g.ok());
  ASSERT_EQ(g.Await([](const std::string& l) { return l.empty(); }), "");
  int64_t next_id = 0;
  auto say = [&](int64_t user, const std::string& text) {
    const int64_t id = tg.PushUpdate({{"message",
                                       {{"message_id", ++next_id},
                                        {"date", 1767225600},
                                        {"from", {{"id", user}, {"is_bot", false}, {"first_name", "X"}}},
                                        {"chat", {{"id", user}, {"type", "private"}}},
                                        {"text", text}}}});
    for (int i = 0; i < 300 && tg.confirmed_offset() <= id; i++) {
      tg.WaitForCalls("getUpdates", tg.Calls("getUpdates").size() + 1, 100ms);
    }
    ASSERT_GT(tg.confirmed_offset(), id);
  };
  auto texts_to = [&](int64_t chat) {
    std::vector<std::string> out;
    for (const auto& c : tg.Calls()) {
      if ((c.method == "sendMessage" || c.method == "editMessageText") &&
          (c.params.value("chat_id", base::Json()) == base::Json(chat) ||
           c.params.value("chat_id", base::Json()) == base::Json(std::to_string(chat)))) {
        out.push_back(c.params.value("text", ""));
      }
    }
    return out;
  };
  auto codes_to = [&](int64_t chat) {
    std::vector<std::string> out;
    for (const auto& t : texts_to(chat)) {
      if (!PairingCode(t).empty()) out.push_back(PairingCode(t));
    }
    return out;
  };
  auto answered = [&](int64_t chat, const std::string& what) {
    for (int i = 0; i < 200; i++) {
      for (const auto& t : texts_to(chat)) {
        if (t.find(what) != std::string::npos) return true;
      }
      tg.WaitForCalls("", tg.Calls().size() + 1, 100ms);
    }
    return false;
  };

  say(42, "early one");
  say(42, "early two");
  auto codes = codes_to(42);
  ASSERT_EQ(codes.size(), 1u);
  std::string out, err;
  EXPECT_EQ(RunCommand({"pairing", "list"}, &out, &err), 0) << err;
  EXPECT_NE(out.find(codes[0]), std::string::npos) << out;
  EXPECT_EQ(RunCommand({"pairing", "approve", codes[0]}, &out, &err), 0) << err;
  EXPECT_EQ(out, "approved telegram 42\n");
  EXPECT_EQ(fs::status(dir_ + "/pairing.json").permissions() & fs::perms::all, fs::perms(0600));
  say(42, "approved now");
  EXPECT_TRUE(answered(42, "Echo: approved now"));
  for (const auto& t : texts_to(42)) EXPECT_EQ(t.find("early"), std::string::npos) << t;

  EXPECT_EQ(RunCommand({"pairing", "revoke", "telegram", "42"}, &out, &err), 0) << err;
  EXPECT_EQ(RunCommand({"pairing", "revoke", "telegram", "42"}, &out, &err), 1);
  EXPECT_EQ(RunCommand({"pairing", "approve", "ABCDEFGH"}, &out, &err), 1);
  EXPECT_NE(err.find("ABCDEFGH"), std::string::npos) << err;
  say(42, "after revoke");
  for (int64_t u : {1, 2, 3}) say(u, "another stranger");
  size_t codes_sent = codes_to(1).size() + codes_to(2).size() + codes_to(3).size();
  EXPECT_EQ(codes_to(42).size(), 2u);  // the revoked sender asked again
  EXPECT_EQ(codes_sent, 2u) << "three pending per channel: 42's new request and two more";
  for (const auto& t : texts_to(42)) EXPECT_EQ(t.find("Echo: after revoke"), std::string::npos);
  ASSERT_EQ(kill(g.pid(), SIGTERM), 0);
  EXPECT_EQ(g.Finish(), 0);
  tg.Stop();
}

// Signal standalone: the account's own number is the owner; a stranger pairs.
TEST_F(StartTest, SignalOwnerPassesAndAStrangerPairs) {
  const std::string cli = std::string(PARLEY_BIN_DIR) + "/fake-signal-cli";
  if (!fs::exists(cli)) GTEST_SKIP() << "fake-signal-cli not built";
  const std::string cfgdir = home_ + "/signal";
  fs::create_directories(cfgdir);
  std::ofstream(cfgdir + "/accounts") << "+15550001111\n";
  WriteConfig("transport:\n  name: signal\n  signal:\n    cliPath: " + cli + "\n    configDir: " + cfgdir + "\n");
  Gateway g(home_, {"start"});
  ASSERT_TRUE(g.ok());
  ASSERT_EQ(g.Await([](const std::string& l) { return l.empty(); }), "") << g.Stderr();
  // The daemon's socket, once it listens.
  std::string sock;
  for (int i = 0; i < 2000 && sock.empty(); i++) {
    std::ifstream f(cfgdir + "/daemon.socket");
    std::getline(f, sock);
    if (sock.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(sock.empty()) << g.Stderr();
  std::atomic<int64_t> ids{0};
  auto control = [&](const std::string& method, const base::OJson& params) {
    auto r = parleyd::signalcli::socketCall(base::Background(), sock, ids, "test", method, params, 10s);
    return r.ok() ? *r : base::Json();
  };
  auto push = [&](const std::string& from, int64_t ts, const std::string& text) {
    base::OJson env = {{"sourceNumber", from}, {"timestamp", ts}, {"dataMessage", {{"timestamp", ts}, {"message", text}}}};
    if (control("fakePush", base::OJson{{"envelope", env}}).is_null()) ADD_FAILURE() << "push failed";
  };
  auto sends = [&]() {
    base::Json calls = control("fakeCalls", base::OJson{{"method", "send"}});
    return calls.is_array() ? calls : base::Json::array();
  };
  auto sent = [&](const std::string& what) {
    for (int i = 0; i < 1000; i++) {
      for (const auto& s : sends()) {
        if (s["params"].value("message", "").find(what) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  // The event stream connects after the daemon answers; the owner's message
  // is answered once it does.
  push("+15550001111", 1700000000001, "note to self");
  ASSERT_TRUE(sent("Echo: note to self")) << g.Stderr();
  push("+15559998888", 1700000000002, "stranger here");
  push("+15559998888", 1700000000003, "stranger again");
  push("+15550001111", 1700000000004, "owner barrier");
  ASSERT_TRUE(sent("Echo: owner barrier"));
  std::vector<std::string> codes;
  for (const auto& s : sends()) {
    std::string c = PairingCode(s["params"].value("message", ""));
    if (!c.empty()) codes.push_back(c);
  }
  ASSERT_EQ(codes.size(), 1u) << sends().dump();
  for (const auto& s : sends()) EXPECT_EQ(s["params"].value("message", "").find("Echo: stranger"), std::string::npos);
  std::string out, err;
  ASSERT_EQ(RunCommand({"pairing", "approve", codes[0]}, &out, &err), 0) << err;
  EXPECT_EQ(out, "approved signal +15559998888\n");
  push("+15559998888", 1700000000005, "approved stranger");
  EXPECT_TRUE(sent("Echo: approved stranger"));
  ASSERT_EQ(kill(g.pid(), SIGTERM), 0);
  EXPECT_EQ(g.Finish(), 0);
}

// WeChat standalone: the bound account's own user is the owner; a stranger
// pairs; allowAll admits everybody.
TEST_F(StartTest, WechatOwnerPassesStrangerPairsAndAllowAllOpens) {
  // A fresh iLink server per gateway, so no poll of the first one is left.
  for (bool allow_all : {false, true}) {
  SCOPED_TRACE(allow_all ? "allowAll" : "pairing");
  fake_ilink::FakeILink ilink;
  ASSERT_FALSE(ilink.Start());
  ilink.SetUpdateHold(100ms);
  const std::string state = home_ + "/wechat/state.json";
  wechat::State st;
  st.Credentials = {ilink.bot_token(), ilink.bot_id(), ilink.user_id(), ilink.messaging_base_url()};
  ASSERT_FALSE(base::WriteFileAtomic(state, wechat::EncodeState(st)));
  auto say = [&](const std::string& peer, int64_t id, const std::string& text) {
    ilink.PushMessage(base::Json{{"from_user_id", peer},
                                 {"message_id", id},
                                 {"context_token", "ctx-" + peer},
                                 {"item_list", base::Json::array({{{"type", 1}, {"text_item", {{"text", text}}}}})}});
  };
  auto texts_to = [&](const std::string& peer) {
    std::vector<std::string> out;
    for (const auto& s : ilink.Sent()) {
      if (s.to_user_id != peer) continue;
      for (const auto& item : s.msg.value("item_list", base::Json::array())) {
        out.push_back(item.value("text_item", base::Json::object()).value("text", ""));
      }
    }
    return out;
  };
  auto answered = [&](const std::string& peer, const std::string& what) {
    for (int i = 0; i < 100; i++) {
      for (const auto& t : texts_to(peer)) {
        if (t.find(what) != std::string::npos) return true;
      }
      ilink.WaitSent(ilink.Sent().size() + 1, 200ms);
    }
    return false;
  };
  {
    WriteConfig("transport:\n  name: wechat\n  wechat:\n    cdnBaseUrl: " + ilink.cdn_base_url() +
                (allow_all ? "\n    allowAll: true" : "") + "\npaths:\n  wechatState: " + state + "\n");
    Gateway g(home_, {"start"});
    ASSERT_TRUE(g.ok());
    ASSERT_EQ(g.Await([](const std::string& l) { return l.empty(); }), "") << g.Stderr();
    const std::string stranger = allow_all ? "other@im.wechat" : "stranger@im.wechat";
    const int64_t base_id = allow_all ? 100 : 1;
    say(stranger, base_id, "stranger text");
    say(stranger, base_id + 1, "stranger text again");
    say(ilink.user_id(), base_id + 2, "owner text " + std::to_string(base_id));
    EXPECT_TRUE(answered(ilink.user_id(), "Echo: owner text " + std::to_string(base_id)));
    if (allow_all) {
      EXPECT_TRUE(answered(stranger, "Echo: stranger text"));
    } else {
      int codes = 0;
      for (const auto& t : texts_to(stranger)) {
        codes += !PairingCode(t).empty();
        EXPECT_EQ(t.find("Echo:"), std::string::npos) << t;
      }
      EXPECT_EQ(codes, 1);
    }
    ASSERT_EQ(kill(g.pid(), SIGTERM), 0);
    EXPECT_EQ(g.Finish(), 0);
  }
  ilink.Stop();
  }
}

}  // namespace
}  // namespace parleyd::cmd

namespace parleyd::cmd {
namespace {

// The Signal row of the factory, end to end: `parleyd start` runs signal-cli
// (fake-signal-cli behind a start script, as signal-cli's JVM distribution
// is) as a managed daemon on a private socket in manual receive mode.
TEST_F(StartTest, SignalManagedDaemonOwnerAndStrangers) {
  const std::string fake = std::string(PARLEY_BIN_DIR) + "/fake-signal-cli";
  if (!fs::exists(fake)) GTEST_SKIP() << "fake-signal-cli not built";
  const std::string cfg = home_ + "/signal-cfg";
  const std::string account = "+15557654321", user = "+15551112222";
  fs::create_directories(cfg);
  std::ofstream(cfg + "/accounts") << account << "\n";
  auto direct = [](int64_t ts, const std::string& from, const std::string& text) {
    return base::Json{{"sourceNumber", from}, {"timestamp", ts},
                      {"dataMessage", {{"timestamp", ts}, {"message", text}}}};
  };
  // Arrives while the gateway starts: kept on the server until it subscribes.
  std::ofstream(cfg + "/early.jsonl") << direct(100, user, "hello").dump() << "\n";
  const std::string script = home_ + "/signal-cli";
  std::ofstream(script) << "#!/bin/sh\nFAKE_SIGNAL_START_SCRIPT=1 exec " << fake << " \"$@\"\n";
  fs::permissions(script, fs::perms::owner_all);
  WriteConfig("transport:\n  name: signal\n  signal:\n    cliPath: " + script + "\n    configDir: " + cfg +
              "\n    proxyUrl: http://proxy.local:3128\n    allowedNumbers: [\"" + user + "\"]\n");
  Gateway g(home_, {"start"});
  ASSERT_TRUE(g.ok());
  ASSERT_EQ(g.Await([](const std::string& l) { return l.empty(); }), "");
  EXPECT_EQ(g.Seen()[2], "  transport:   signal");

  // The daemon's socket, once it listens.
  std::string sock;
  for (int i = 0; i < 2000 && sock.empty(); i++) {
    std::ifstream f(cfg + "/daemon.socket");
    std::getline(f, sock);
    if (sock.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(sock.empty()) << g.Stderr();
  struct stat st;
  ASSERT_EQ(::stat(fs::path(sock).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream inv_file(cfg + "/invocations.log");
  const std::string inv((std::istreambuf_iterator<char>(inv_file)), {});
  EXPECT_NE(inv.find("JAVA_OPTS=-Dhttps.proxyHost=proxy.local"), std::string::npos) << inv;
  EXPECT_NE(inv.find("daemon --socket " + sock + " --receive-mode=manual"), std::string::npos) << inv;
  EXPECT_EQ(inv.find("--http"), std::string::npos) << inv;

  std::atomic<int64_t> ids{0};
  auto control = [&](const std::string& method, const base::OJson& params) {
    auto r = parleyd::signalcli::socketCall(base::Background(), sock, ids, "test", method, params, 10s);
    return r.ok() ? *r : base::Json();
  };
  // The texts sent so far, once one of them contains want.
  auto await_send = [&](const std::string& want) -> base::Json {
    for (int i = 0; i < 2000; i++) {
      base::Json calls = control("fakeCalls", base::OJson{{"method", "send"}});
      for (const auto& c : calls) {
        if (c["params"].value("message", "").find(want) != std::string::npos) return c["params"];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return base::Json();
  };
  base::Json early = await_send("Echo: hello");
  ASSERT_FALSE(early.is_null()) << g.Stderr();
  EXPECT_EQ(early["recipient"], base::Json::array({user}));

  // The owner in Note to Self is answered there; the owner writing to a
  // friend, and a stranger, are not prompts.
  auto transcript = [&](int64_t ts, const std::string& to, const std::string& text) {
    return base::Json{{"sourceNumber", account}, {"timestamp", ts},
                      {"syncMessage", {{"sentMessage", {{"destination", to}, {"destinationNumber", to},
                                                        {"timestamp", ts}, {"message", text}}}}}};
  };
  control("fakePush", base::OJson{{"envelope", transcript(200, user, "to my friend")}});
  control("fakePush", base::OJson{{"envelope", direct(300, "+15559999999", "stranger")}});
  control("fakePush", base::OJson{{"envelope", transcript(400, account, "note")}});
  base::Json note = await_send("Echo: note");
  ASSERT_FALSE(note.is_null()) << g.Stderr();
  EXPECT_EQ(note["recipient"], base::Json::array({account}));
  for (const auto& c : control("fakeCalls", base::OJson{{"method", "send"}})) {
    const std::string text = c["params"].value("message", "");
    EXPECT_EQ(text.find("friend"), std::string::npos) << text;
    EXPECT_EQ(text.find("stranger"), std::string::npos) << text;
  }
  // Every status reaction named its message's author.
  for (const auto& r : control("fakeCalls", base::OJson{{"method", "sendReaction"}})) {
    EXPECT_TRUE(r["params"].contains("targetAuthor")) << r.dump();
  }
  ASSERT_EQ(kill(g.pid(), SIGTERM), 0);
  EXPECT_EQ(g.Finish(), 0);
  EXPECT_NE(g.Stderr().find("parleyd shut down cleanly"), std::string::npos) << g.Stderr();
  EXPECT_FALSE(fs::exists(fs::path(sock).parent_path()));
}

// A daemon the user runs: its plain SSE events are answered over HTTP.
TEST_F(StartTest, SignalExternalHTTPDaemon) {
  fake_signal::FakeSignalDaemon daemon({"+15557654321", "", nullptr});
  ASSERT_FALSE(daemon.Start());
  WriteConfig("transport:\n  name: signal\n  signal:\n    endpoint: " + daemon.base_url() +
              "/\n    account: \"+15557654321\"\n    allowedNumbers: [\"+15551112222\"]\n");
  Gateway g(home_, {"start"});
  ASSERT_TRUE(g.ok());
  ASSERT_EQ(g.Await([](const std::string& l) { return l.empty(); }), "");
  ASSERT_TRUE(daemon.WaitForStreams(1)) << g.Stderr();
  daemon.PushEnvelope(base::Json{{"sourceNumber", "+15551112222"}, {"timestamp", 500},
                                 {"dataMessage", {{"timestamp", 500}, {"message", "hi"}}}});
  bool answered = false;
  for (int i = 0; i < 200 && !answered; i++) {
    for (const auto& c : daemon.Calls("send")) answered |= c.params.value("message", "").find("Echo: hi") != std::string::npos;
    if (!answered) daemon.WaitForCalls("send", daemon.Calls("send").size() + 1, 100ms);
  }
  EXPECT_TRUE(answered) << g.Stderr();
  ASSERT_EQ(kill(g.pid(), SIGTERM), 0);
  EXPECT_EQ(g.Finish(), 0);
  daemon.Stop();
}

}  // namespace
}  // namespace parleyd::cmd
