// End to end: the real `parleyd start` on the iMessage channel, reading a
// Messages-shaped database and answering through a fake osascript first in
// PATH, with the fake agent as the coding agent. A row appended to the
// database becomes an agent turn whose answer reaches the recorded AppleScript.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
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

  void StartGateway() {
    base::Json agent = {
        {"on",
         {{"prompt",
           base::Json::array({{{"op", "respond"}, {"success", true}},
                              {{"op", "text"}, {"delta", "echo: $MESSAGE"}},
                              {{"op", "messageEnd"}},
                              {{"op", "agentEnd"}}})}}}};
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
    ASSERT_TRUE(db_->Append({.text = text, .handle = handle, .chat = kChat}).ok());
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

}  // namespace
}  // namespace parleyd::imessage
