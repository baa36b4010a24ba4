// End to end: the real `parleyd start` on the iMessage channel, reading a
// Messages-shaped database and answering through a fake osascript first in
// PATH, with the fake agent as the coding agent. A row appended to the
// database becomes an agent turn whose answer reaches the recorded AppleScript.
#include <signal.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/platform.h"
#include "base/process.h"
#include "parleyd/transport/imessage/db.h"
#include "parleyd/transport/imessage/test_support.h"
#include "testing/imessage_fixture/messages_db.h"

namespace parleyd::imessage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChat = "iMessage;-;+15551234567";
constexpr const char* kAda = "+15551234567";

// Reads a pipe to its end on a thread of its own.
class PipeCollector {
 public:
  explicit PipeCollector(int fd)
      : thread_([this, fd] {
          char buf[4096];
          for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
              std::lock_guard<std::mutex> lock(mu_);
              text_.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
              break;
            }
          }
        }) {}
  ~PipeCollector() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
  std::thread thread_;
};

class IMessageEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = testsupport::MakeTempDir("imessage-e2e");
    ASSERT_FALSE(home_.empty());
    auto db = fakes::MessagesDB::Create(home_ + "/chat.db");
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(*db);
    fs::create_directories(home_ + "/bin");
    fs::create_symlink(std::string(PARLEY_BIN_DIR) + "/fake-osascript", home_ + "/bin/osascript");
    record_ = home_ + "/scripts.jsonl";
    fs::create_directories(home_ + "/.orlix/parleyd");
    std::ofstream(home_ + "/.orlix/parleyd/config.yaml")
        << "transport:\n  name: imessage\n  imessage:\n    dbPath: " << db_->path()
        << "\n    allowedHandles: [\" " << kAda << " \"]\n";
  }
  void TearDown() override {
    if (proc_ && !proc_->Exited()) (void)proc_->Signal(SIGKILL);
    out_.reset();
    err_.reset();
    fs::remove_all(home_);
  }

  static base::Json EchoAgent() {
    return {{"on",
             {{"prompt",
               base::Json::array({{{"op", "respond"}, {"success", true}},
                                  {{"op", "text"}, {"delta", "echo: $MESSAGE"}},
                                  {{"op", "messageEnd"}},
                                  {{"op", "agentEnd"}}})}}}};
  }
  void StartGateway(const base::Json& agent = EchoAgent()) {
    const char* path = std::getenv("PATH");
    base::SpawnOptions opts;
    opts.program = std::string(PARLEY_BIN_DIR) + "/parleyd";
    opts.args = {"start"};
    opts.stdin_mode = base::Stdio::kNull;
    opts.env_overrides = {{"HOME", home_},
                          {"PATH", home_ + "/bin:" + (path ? path : "/usr/bin:/bin")},
                          {"PARLEYD_CODING_AGENT_BIN", std::string(PARLEY_BIN_DIR) + "/fake-agent"},
                          {"FAKE_AGENT_SCRIPT_JSON", base::EncodeJSON(agent)},
                          {"FAKE_OSASCRIPT_RECORD", record_},
                          {"DBUS_SESSION_BUS_ADDRESS", ""}};
    opts.env_remove = {"PARLEYD_TRANSPORT",  "PARLEYD_LOG_FILE",          "PARLEYD_LOG_LEVEL",
                       "PARLEYD_STATE",      "PARLEYD_CONVERSATION_CWD",  "FAKE_OSASCRIPT_FAIL",
                       "FAKE_AGENT_SCRIPT",  "PARLEYD_TELEGRAM_BOT_TOKEN"};
    auto p = base::Process::Spawn(opts);
    ASSERT_TRUE(p.ok()) << p.error().message();
    proc_ = std::move(*p);
    out_ = std::make_unique<PipeCollector>(proc_->stdout_fd());
    err_ = std::make_unique<PipeCollector>(proc_->stderr_fd());
  }

  // The scripts osascript has run so far.
  std::vector<std::string> Scripts() {
    std::vector<std::string> out;
    std::ifstream f(record_);
    std::string line;
    while (std::getline(f, line)) {
      auto j = base::ParseJSON(line);
      if (j.ok() && j->is_string()) out.push_back(j->get<std::string>());
    }
    return out;
  }
  // Waits until a script for which pred holds has run (at most `limit`).
  template <typename Pred>
  bool AwaitScript(Pred pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& s : Scripts()) {
        if (pred(s)) return true;
      }
      if (proc_->Exited()) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void Append(const std::string& text, const std::string& handle = kAda) {
    auto r = db_->Append({.text = text, .date = Now(), .handle = handle, .chat = kChat});
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  void AppendRow(fakes::MessagesDB::Message m) {
    m.handle = kAda;
    m.chat = kChat;
    if (m.date == 0) m.date = Now();
    auto r = db_->Append(m);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  static int64_t Now() { return TimeToAppleTimestamp(std::chrono::system_clock::now()); }
  // Only rows stored after the gateway opened the database are delivered:
  // probes until one is answered.
  bool AwaitReady() {
    for (int i = 0; i < 10; ++i) {
      Append("ping " + std::to_string(i));
      if (AwaitScript([](const std::string& s) { return s.find("echo: ping") != std::string::npos; }, 8s)) {
        return true;
      }
    }
    return false;
  }
  bool AwaitStderr(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (err_->Text().find(text) != std::string::npos) return true;
      if (proc_->Exited()) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void StopGateway() {
    ASSERT_EQ(kill(proc_->pid(), SIGTERM), 0);
    auto st = proc_->WaitFor(30s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, 0);
  }

  std::string home_, record_;
  std::unique_ptr<fakes::MessagesDB> db_;
  std::unique_ptr<base::Process> proc_;
  std::unique_ptr<PipeCollector> out_, err_;
};

TEST_F(IMessageEndToEnd, AppendedRowIsAnsweredThroughAppleScript) {
  StartGateway();
  ASSERT_TRUE(proc_);
  // Only rows stored after the gateway opened the database are delivered:
  // probe until one is answered.
  bool ready = false;
  for (int i = 0; i < 10 && !ready; ++i) {
    Append("ping " + std::to_string(i));
    ready = AwaitScript([](const std::string& s) { return s.find("echo: ping") != std::string::npos; }, 8s);
  }
  ASSERT_TRUE(ready) << err_->Text();

  Append("say \"hi\" \\ now");
  const std::string want =
      std::string("tell application \"Messages\" to send \"echo: say \\\"hi\\\" \\\\ now\" to chat id \"") + kChat +
      "\"";
  EXPECT_TRUE(AwaitScript([&](const std::string& s) { return s == want; }, 20s)) << err_->Text();

  ASSERT_EQ(kill(proc_->pid(), SIGTERM), 0);
  auto st = proc_->WaitFor(30s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0);
  err_->Join();
  out_->Join();
  EXPECT_NE(err_->Text().find("parleyd shut down cleanly"), std::string::npos) << err_->Text();
  EXPECT_NE(out_->Text().find("imessage"), std::string::npos) << out_->Text();
}

// A tapback on a message is a row of its own; it must not become a prompt
// ('Liked "ping 0"' answered by the agent).
TEST_F(IMessageEndToEnd, TapbacksAreNotPrompts) {
  StartGateway();
  ASSERT_TRUE(AwaitReady()) << err_->Text();
  AppendRow({.text = "Liked “ping”", .associated_message_type = 2001, .associated_message_guid = "p:0/msg-1"});
  AppendRow({.text = "Removed a heart from “ping”", .associated_message_type = 3000,
          .associated_message_guid = "p:0/msg-1"});
  AppendRow({.text = "Ada named the conversation “work”.", .item_type = 2});
  Append("after the tapback");
  ASSERT_TRUE(AwaitScript([](const std::string& s) { return s.find("echo: after the tapback") != std::string::npos; },
                          20s))
      << err_->Text();
  for (const auto& s : Scripts()) {
    EXPECT_EQ(s.find("Liked"), std::string::npos) << s;
    EXPECT_EQ(s.find("Removed"), std::string::npos) << s;
    EXPECT_EQ(s.find("named the conversation"), std::string::npos) << s;
  }
  StopGateway();
}

// The agent's file is copied inside Messages' sandbox before it is sent: the
// fake osascript, like Messages on macOS 15, refuses a file outside
// ~/Library/Messages/Attachments.
TEST_F(IMessageEndToEnd, OutboundFileIsStagedInsideTheMessagesSandbox) {
  const std::string report = home_ + "/report.txt";
  std::ofstream(report) << "REPORT";
  const std::string record = home_ + "/agent.jsonl";
  base::Json agent = {{"record", record},
                      {"on",
                       {{"prompt",
                         base::Json::array({{{"op", "respond"}, {"success", true}},
                                            {{"op", "hostRequest"}, {"id", "hr-1"}, {"method", "send_attachment"},
                                             {"params", {{"path", report}, {"kind", "file"}}}},
                                            {{"op", "text"}, {"delta", "echo: $MESSAGE"}},
                                            {{"op", "messageEnd"}},
                                            {{"op", "agentEnd"}}})}}}};
  StartGateway(agent);
  ASSERT_TRUE(AwaitReady()) << err_->Text();
  const std::string root = home_ + "/Library/Messages/Attachments/parleyd/";
  std::string sent;
  ASSERT_TRUE(AwaitScript(
      [&](const std::string& s) {
        const std::string marker = "send POSIX file \"";
        if (s.find(marker) == std::string::npos) return false;
        sent = s.substr(s.find(marker) + marker.size());
        sent = sent.substr(0, sent.find('"'));
        return true;
      },
      20s))
      << err_->Text();
  EXPECT_EQ(sent.rfind(root, 0), 0u) << sent;
  EXPECT_EQ(fs::path(sent).filename(), "report.txt");
  std::ifstream staged(sent);
  std::stringstream content;
  content << staged.rdbuf();
  EXPECT_EQ(content.str(), "REPORT");
  // osascript accepted it, so the agent was told the send succeeded.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::string rec;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream f(record);
    std::stringstream ss;
    ss << f.rdbuf();
    rec = ss.str();
    if (rec.find("host_response") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(rec.find("host_response"), std::string::npos) << rec;
  EXPECT_NE(rec.find(R"(\"id\":\"hr-1\",\"success\":true,\"type\":\"host_response\")"), std::string::npos) << rec;
  StopGateway();
}

// A photo still being received is delivered once its transfer has finished,
// with its file, instead of being read as missing.
TEST_F(IMessageEndToEnd, AttachmentStillTransferringIsDeliveredWhenComplete) {
  StartGateway();
  ASSERT_TRUE(AwaitReady()) << err_->Text();
  const std::string photo = home_ + "/Library/Messages/Attachments/ab/IMG_0003.jpeg";
  AppendRow({.text = "look", .attachments = {{photo, "IMG_0003.jpeg", "image/jpeg", /*transfer_state=*/1}}});
  ASSERT_TRUE(AwaitStderr("imessage attachment still transferring; waiting", 20s)) << err_->Text();
  fs::create_directories(fs::path(photo).parent_path());
  std::ofstream(photo) << "jpeg bytes";
  ASSERT_FALSE(db_->Exec("UPDATE attachment SET transfer_state = 5"));
  std::string prompt;
  ASSERT_TRUE(AwaitScript(
      [&](const std::string& s) {
        if (s.find("echo: @") == std::string::npos || s.find("look") == std::string::npos) return false;
        prompt = s;
        return true;
      },
      20s))
      << err_->Text();
  EXPECT_NE(prompt.find("IMG_0003.jpeg"), std::string::npos) << prompt;
  StopGateway();
}

// A large database: thousands of rows of history are never delivered, also
// while the first query is held up by a writer; the row stored while it
// waited is delivered.
TEST_F(IMessageEndToEnd, FirstStartDeliversNoHistoryEvenWhenTheFirstQueryIsSlow) {
#if !PARLEY_HAVE_PROC_FS
  GTEST_SKIP() << "needs the process file system to see when the gateway has opened the database";
#else
  const int64_t hour_ago = Now() - 3600LL * 1000000000;
  ASSERT_FALSE(db_->Exec("BEGIN"));
  for (int i = 0; i < 3000; ++i) AppendRow({.text = "history " + std::to_string(i), .date = hour_ago + i});
  ASSERT_FALSE(db_->Exec("COMMIT"));
  // A writer holding the database: readers wait (in rollback-journal mode a
  // writer's exclusive lock keeps them out).
  ASSERT_FALSE(db_->Exec("PRAGMA journal_mode = DELETE"));
  ASSERT_FALSE(db_->Exec("BEGIN EXCLUSIVE"));
  StartGateway();
  // Wait until the gateway has the database open (its first query is then
  // waiting for the lock).
  const std::string fd_dir = "/proc/" + std::to_string(proc_->pid()) + "/fd";
  bool opened = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!opened && std::chrono::steady_clock::now() < deadline && !proc_->Exited()) {
    std::error_code ec;
    for (fs::directory_iterator it(fd_dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(it->path(), link_ec) == fs::path(db_->path())) opened = true;
    }
    if (!opened) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(opened) << err_->Text();
  Append("stored while the first query waited");
  ASSERT_FALSE(db_->Exec("COMMIT"));
  ASSERT_TRUE(AwaitScript(
      [](const std::string& s) { return s.find("echo: stored while the first query waited") != std::string::npos; },
      20s))
      << err_->Text();
  Append("later");
  ASSERT_TRUE(AwaitScript([](const std::string& s) { return s.find("echo: later") != std::string::npos; }, 20s))
      << err_->Text();
  for (const auto& s : Scripts()) EXPECT_EQ(s.find("history"), std::string::npos) << s;
  StopGateway();
#endif
}

}  // namespace
}  // namespace parleyd::imessage
