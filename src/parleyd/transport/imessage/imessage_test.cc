#include "parleyd/transport/imessage/imessage.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "parleyd/transport/imessage/test_support.h"
#include "testing/imessage_fixture/messages_db.h"
#include "testing/imessage_fixture/recording_runner.h"

namespace parleyd::imessage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::AttributedBody;
using Message = fakes::MessagesDB::Message;
using testsupport::CollectingHandler;
using testsupport::StepClock;
using ::testing::ElementsAre;

constexpr const char* kChat = "iMessage;-;+15551234567";
constexpr const char* kAda = "+15551234567";

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A file of the given size without writing its bytes (a hole).
void MakeSparseFile(const std::string& path, off_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

std::string TextScript(const std::string& text, const std::string& chat = kChat) {
  return "tell application \"Messages\" to send \"" + text + "\" to chat id \"" + chat + "\"";
}

class IMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("imessage-transport");
    ASSERT_FALSE(dir_.empty());
    auto db = fakes::MessagesDB::Create(dir_ + "/chat.db");
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(*db);
    const char* home = std::getenv("HOME");
    old_home_ = home ? home : "";
    setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    StopTransport();
    setenv("HOME", old_home_.c_str(), 1);
    fs::remove_all(dir_);
  }

  Options DefaultOptions() {
    Options o;
    o.DBPath = db_->path();
    o.InboxDir = dir_ + "/inbox";
    o.Runner = runner_;
    o.Clock = clock_;
    return o;
  }
  // Starts a transport on its own thread and waits until its cursor is set
  // (the poll loop's first wait has begun).
  void StartTransport(Options o) {
    auto t = Transport::New(std::move(o));
    ASSERT_TRUE(t.ok()) << t.error().message();
    transport_ = *t;
    thread_ = std::thread([this, t = transport_] { result_.set_value(t->Start(base::Background(), &handler_)); });
    ASSERT_TRUE(clock_->WaitForWait(1));
  }
  void StartTransport() { StartTransport(DefaultOptions()); }
  void StopTransport() {
    if (!transport_) return;
    (void)transport_->Stop();
    if (thread_.joinable()) thread_.join();
    transport_.reset();
  }
  int64_t Append(Message m) {
    if (m.handle.empty()) m.handle = kAda;
    if (m.chat.empty()) m.chat = kChat;
    auto r = db_->Append(m);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : -1;
  }
  void Poll() { ASSERT_TRUE(clock_->RunOnePoll()); }

  std::string dir_, old_home_;
  std::unique_ptr<fakes::MessagesDB> db_;
  std::shared_ptr<fakes::RecordingRunner> runner_ = std::make_shared<fakes::RecordingRunner>();
  std::shared_ptr<StepClock> clock_ = std::make_shared<StepClock>();
  CollectingHandler handler_;
  std::shared_ptr<Transport> transport_;
  std::thread thread_;
  std::promise<base::Error> result_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(IMessageTest, NewDefaultsAndCapabilities) {
  auto t = Transport::New(Options{});
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)->db_path(), dir_ + "/Library/Messages/chat.db");
  EXPECT_EQ((*t)->poll_interval(), 2s);
  EXPECT_EQ((*t)->Name(), "imessage");
  const auto c = (*t)->Capabilities();
  EXPECT_FALSE(c.SupportsMessageEdit || c.SupportsCards || c.SupportsButtons || c.SupportsThreads ||
               c.SupportsReactions || c.DeferUntilTurnEnd);
  EXPECT_TRUE(c.SupportsFileUpload);
  EXPECT_EQ(c.MaxMessageLength, 0);

  unsetenv("HOME");
  auto no_home = Transport::New(Options{});
  ASSERT_FALSE(no_home.ok());
  EXPECT_EQ(no_home.error().message(), "imessage new: resolve home dir: $HOME is not defined");
  auto explicit_path = Transport::New(Options{.DBPath = "/x/chat.db", .PollInterval = 250ms});
  ASSERT_TRUE(explicit_path.ok());  // no home needed
  EXPECT_EQ((*explicit_path)->poll_interval(), 250ms);
}

TEST_F(IMessageTest, OpenFailureNamesThePathAndFullDiskAccess) {
  auto t = Transport::New(Options{.DBPath = dir_ + "/missing.db", .Runner = runner_, .Clock = clock_});
  ASSERT_TRUE(t.ok());
  base::Error e = (*t)->Start(base::Background(), &handler_);
  EXPECT_EQ(e.message(), "imessage open db " + dir_ +
                             "/missing.db: unable to open database file: no such file or directory (on macOS, grant "
                             "Full Disk Access to this process in System Settings > Privacy & Security > Full Disk "
                             "Access)");
}

TEST_F(IMessageTest, InitCursorFailure) {
  ASSERT_FALSE(db_->Exec("DROP TABLE message"));
  auto t = Transport::New(DefaultOptions());
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)->Start(base::Background(), &handler_).message(), "imessage init cursor: no such table: message");
}

TEST_F(IMessageTest, DeliversOnlyMessagesStoredAfterStart) {
  Append({.text = "before start"});
  StartTransport();
  Append({.guid = "G-1", .text = "hello", .date = 1000000000});
  Poll();
  auto msgs = handler_.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].Platform, "imessage");
  EXPECT_EQ(msgs[0].ChatID, kChat);
  EXPECT_EQ(msgs[0].UserID, kAda);
  EXPECT_EQ(msgs[0].MessageID, "G-1");
  EXPECT_EQ(msgs[0].Text, "hello");
  EXPECT_TRUE(msgs[0].Attachments.empty());
  EXPECT_EQ(base::FormatRFC3339(msgs[0].ReceivedAt), "2001-01-01T00:00:01Z");

  Poll();  // nothing new: nothing delivered again
  EXPECT_EQ(handler_.Messages().size(), 1u);
  // The first poll came one interval after Start; every wait is the interval.
  EXPECT_THAT(clock_->Waits(), ElementsAre(2s, 2s, 2s));
}

TEST_F(IMessageTest, TextFromAttributedBodyWhenTextIsEmpty) {
  StartTransport();
  Append({.attributed_body = AttributedBody("from the archive")});
  Append({.text = "", .attributed_body = AttributedBody("empty text column")});
  Append({.text = "column wins", .attributed_body = AttributedBody("archive")});
  Append({.attributed_body = std::string("no class name here")});  // nothing to deliver
  Poll();
  EXPECT_THAT(handler_.Texts(), ElementsAre("from the archive", "empty text column", "column wins"));
}

TEST_F(IMessageTest, OwnMessagesAreSkippedButMoveTheCursor) {
  StartTransport();
  const int64_t own = Append({.text = "sent from this Mac", .from_me = true});
  Poll();
  EXPECT_TRUE(handler_.Messages().empty());
  // Were the cursor still before the row, the next poll would now deliver it.
  ASSERT_FALSE(db_->Exec("UPDATE message SET is_from_me = 0 WHERE ROWID = " + std::to_string(own)));
  Append({.text = "reply"});
  Poll();
  EXPECT_THAT(handler_.Texts(), ElementsAre("reply"));
}

TEST_F(IMessageTest, AllowlistIsTrimmedAndCaseInsensitive) {
  Options o = DefaultOptions();
  o.AllowedHandles = {"  +15551234567 ", "Ada@Example.COM"};
  o.Log.fn = [this](const std::string& level, const std::string& message, const base::Json&) {
    std::lock_guard<std::mutex> lock(log_mu_);
    log_.push_back(level + " " + message);
  };
  StartTransport(o);
  Append({.text = "phone", .handle = "+15551234567"});
  Append({.text = "mail lower", .handle = "ada@example.com"});
  Append({.text = "mail upper", .handle = "ADA@EXAMPLE.COM"});
  const int64_t stranger = Append({.text = "stranger", .handle = "+15550000000"});
  Poll();
  EXPECT_THAT(handler_.Texts(), ElementsAre("phone", "mail lower", "mail upper"));
  // The refused row moved the cursor as well.
  ASSERT_FALSE(db_->Exec("UPDATE handle SET id = '+15551234567' WHERE id = '+15550000000'"));
  Poll();
  EXPECT_EQ(handler_.Messages().size(), 3u);
  (void)stranger;
  std::lock_guard<std::mutex> lock(log_mu_);
  EXPECT_TRUE(log_.empty()) << "an allowlist is configured: nothing to warn about";
}

// Without an allowlist anybody who can message this Mac reaches the agent;
// the start says so (a configured allowlist keeps it quiet, checked above).
TEST_F(IMessageTest, EmptyAllowlistIsWarnedAboutAtStart) {
  Options o = DefaultOptions();
  o.Log.fn = [this](const std::string& level, const std::string& message, const base::Json& fields) {
    std::lock_guard<std::mutex> lock(log_mu_);
    log_.push_back(level + " " + message + " " + fields.dump());
  };
  StartTransport(o);
  std::lock_guard<std::mutex> lock(log_mu_);
  EXPECT_THAT(log_, ElementsAre("warn imessage allowlist is empty; messages from every sender are accepted "
                                "{\"channel\":\"imessage\"}"));
}

TEST_F(IMessageTest, AttachmentsBecomeInboxFiles) {
  fs::create_directories(dir_ + "/Library/Messages/Attachments/ab");
  std::ofstream(dir_ + "/Library/Messages/Attachments/ab/IMG_0001.heic") << "image bytes";
  std::ofstream(dir_ + "/notes.txt") << "some notes";
  StartTransport();
  Append({.guid = "p:0/GUID-1",
          .text = "look",
          .attachments = {{"~/Library/Messages/Attachments/ab/IMG_0001.heic", "IMG_0001.heic", "image/heic"},
                          {dir_ + "/notes.txt", std::nullopt, std::nullopt},
                          {dir_ + "/vanished.pdf", "vanished.pdf", "application/pdf"},
                          {std::nullopt, "no file.txt", "text/plain"}}});
  Poll();
  auto msgs = handler_.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].Text, "look");
  ASSERT_EQ(msgs[0].Attachments.size(), 2u);
  const auto& img = msgs[0].Attachments[0];
  EXPECT_EQ(img.Kind, "image");
  EXPECT_EQ(img.Name, "p_0_GUID-1-IMG_0001.heic");
  EXPECT_EQ(img.MimeType, "image/heic");
  EXPECT_EQ(img.Data, "");
  EXPECT_EQ(fs::path(img.URL).parent_path().parent_path(), fs::path(dir_ + "/inbox"));
  EXPECT_EQ(Slurp(img.URL), "image bytes");
  const auto& txt = msgs[0].Attachments[1];
  EXPECT_EQ(txt.Kind, "file");
  EXPECT_EQ(txt.Name, "p_0_GUID-1-notes.txt");
  EXPECT_EQ(txt.MimeType, "text/plain");
  EXPECT_EQ(Slurp(txt.URL), "some notes");
}

// Files over 50 MiB are skipped like unreadable ones; the text still goes
// through. A file of exactly 50 MiB is accepted.
TEST_F(IMessageTest, AttachmentSizeCap) {
  MakeSparseFile(dir_ + "/exact.bin", kMaxAttachmentBytes);
  MakeSparseFile(dir_ + "/over.bin", kMaxAttachmentBytes + 1);
  StartTransport();
  Append({.text = "big one", .attachments = {{dir_ + "/over.bin", "over.bin", "video/mp4"}}});
  Append({.attachments = {{dir_ + "/over.bin", "over.bin", "video/mp4"}}});  // nothing left to deliver
  Append({.text = "at the cap", .attachments = {{dir_ + "/exact.bin", "exact.bin", ""}}});
  Poll();
  auto msgs = handler_.Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].Text, "big one");
  EXPECT_TRUE(msgs[0].Attachments.empty());
  EXPECT_EQ(msgs[1].Text, "at the cap");
  ASSERT_EQ(msgs[1].Attachments.size(), 1u);
  EXPECT_EQ(msgs[1].Attachments[0].MimeType, "application/octet-stream");
  EXPECT_EQ(fs::file_size(msgs[1].Attachments[0].URL), static_cast<uintmax_t>(kMaxAttachmentBytes));
  EXPECT_TRUE(runner_->Scripts().empty());  // an inbox is configured: no notice
}

TEST_F(IMessageTest, AttachmentWithoutInboxGetsANotice) {
  Options o = DefaultOptions();
  o.InboxDir = "";
  std::ofstream(dir_ + "/photo.jpg") << "jpeg";
  StartTransport(o);
  Append({.attachments = {{dir_ + "/photo.jpg", "photo.jpg", "image/jpeg"}}});
  Append({.text = "caption kept", .attachments = {{dir_ + "/photo.jpg", "photo.jpg", "image/jpeg"}}});
  Poll();
  EXPECT_THAT(handler_.Texts(), ElementsAre("caption kept"));
  EXPECT_TRUE(handler_.Messages()[0].Attachments.empty());
  EXPECT_THAT(runner_->Scripts(), ElementsAre(TextScript(kNoInboxNotice)));
}

TEST_F(IMessageTest, SendEscapesAndRendersButtons) {
  auto t = Transport::New(DefaultOptions());
  ASSERT_TRUE(t.ok());
  auto ctx = base::Background();
  const auto wall_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->WallNow().time_since_epoch());

  auto id = (*t)->SendMessage(ctx, kChat, {.Text = "He said \"hi\" \\ then\r\nleft\rand\nback"});
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "osa:" + std::to_string(wall_ns.count()));

  transport::OutboundMessage pick{.Text = "Pick"};
  pick.Buttons = {{{"Yes", "y"}, {"No", "n"}}};
  ASSERT_TRUE((*t)->SendMessage(ctx, kChat, pick).ok());
  transport::OutboundMessage only_buttons;
  only_buttons.Buttons = {{{"A", "a"}}, {{"B", "b"}}};
  ASSERT_TRUE((*t)->SendMessage(ctx, kChat, only_buttons).ok());

  EXPECT_THAT(runner_->Scripts(), ElementsAre(TextScript(R"(He said \"hi\" \\ then\nleft\nand\nback)"),
                                              TextScript(R"(Pick\n1. Yes\n2. No)"), TextScript(R"(1. A\n2. B)")));

  EXPECT_EQ((*t)->SendMessage(ctx, "", {.Text = "x"}).error().message(), "imessage send: chatID required");
  EXPECT_EQ((*t)->SendMessage(ctx, kChat, {}).error().message(), "imessage send: empty outbound message");
  runner_->SetFailure(base::Error::New("osascript: exit status 1 (output: not allowed)"));
  EXPECT_EQ((*t)->SendMessage(ctx, kChat, {.Text = "x"}).error().message(),
            "imessage send: osascript: exit status 1 (output: not allowed)");
}

TEST_F(IMessageTest, SendAttachmentThenCaption) {
  auto t = Transport::New(DefaultOptions());
  ASSERT_TRUE(t.ok());
  auto ctx = base::Background();
  auto id = (*t)->SendAttachment(ctx, kChat, {.Kind = "image", .Path = "/tmp/a \"1\".png", .Caption = "the chart"});
  ASSERT_TRUE(id.ok());
  EXPECT_THAT(*id, ::testing::StartsWith("osa:"));
  ASSERT_TRUE((*t)->SendAttachment(ctx, kChat, {.Kind = "file", .Path = "/tmp/b.pdf"}).ok());
  EXPECT_THAT(runner_->Scripts(),
              ElementsAre(R"(tell application "Messages" to send POSIX file "/tmp/a \"1\".png" to chat id ")" +
                              std::string(kChat) + "\"",
                          TextScript("the chart"),
                          R"(tell application "Messages" to send POSIX file "/tmp/b.pdf" to chat id ")" +
                              std::string(kChat) + "\""));

  EXPECT_EQ((*t)->SendAttachment(ctx, "", {.Path = "/p"}).error().message(),
            "imessage send attachment: chatID required");
  EXPECT_EQ((*t)->SendAttachment(ctx, kChat, {}).error().message(), "imessage send attachment: path required");
  runner_->SetFailure(base::Error::New("osascript: boom (output: )"));
  EXPECT_EQ((*t)->SendAttachment(ctx, kChat, {.Path = "/p", .Caption = "c"}).error().message(),
            "imessage send attachment: osascript: boom (output: )");
  EXPECT_EQ(runner_->Scripts().size(), 4u);  // no caption after a failed file

  EXPECT_EQ((*t)->EditMessage(ctx, kChat, "osa:1", {.Text = "x"}).message(), "imessage: edit not supported");
  EXPECT_FALSE((*t)->EndStream(ctx, kChat, "osa:1"));
  EXPECT_FALSE((*t)->ShowTyping(ctx, kChat));
}

// A poll that fails after delivering some rows keeps the cursor past them:
// the failure repeats only the rows it had not handled. Failed polls double
// the wait up to 30 s; the first good poll brings it back to the interval.
TEST_F(IMessageTest, FailingPollBacksOffAndRecoversWithoutRedelivery) {
  StartTransport();
  Append({.text = "first"});
  const int64_t broken = Append({.guid = std::nullopt, .text = "second"});  // unreadable row
  for (int i = 0; i < 6; ++i) Poll();
  EXPECT_THAT(handler_.Texts(), ElementsAre("first"));

  ASSERT_FALSE(db_->Exec("UPDATE message SET guid = 'fixed' WHERE ROWID = " + std::to_string(broken)));
  Poll();
  Append({.text = "third"});
  Poll();
  EXPECT_THAT(handler_.Texts(), ElementsAre("first", "second", "third"));
  EXPECT_THAT(clock_->Waits(), ElementsAre(2s, 4s, 8s, 16s, 30s, 30s, 30s, 2s, 2s));
}

// Stop ends a poll whose query is still running: closing the connection
// alone would not stop it.
TEST_F(IMessageTest, StopDuringASlowPoll) {
  if (!testsupport::HaveThreadCPUTime()) GTEST_SKIP() << "needs a per-thread CPU clock";
  StartTransport();
  Append({.text = "stuck"});
  ASSERT_FALSE(db_->Exec(testsupport::kEndlessJoinSQL));
  clock_->Advance(2s);  // the poll starts and its query never ends by itself
  ASSERT_TRUE(testsupport::WaitForCPU(thread_.native_handle(), 50ms));
  ASSERT_FALSE(transport_->Stop());
  auto fut = result_.get_future();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(fut.get().message(), "context canceled");
  EXPECT_TRUE(handler_.Messages().empty());

  // Stopped for good.
  EXPECT_EQ(transport_->Start(base::Background(), &handler_).message(), "imessage: Start called after Stop");
  EXPECT_FALSE(transport_->Stop());
}

TEST_F(IMessageTest, StartEndsWithItsContext) {
  auto t = Transport::New(DefaultOptions());
  ASSERT_TRUE(t.ok());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::promise<base::Error> done;
  std::thread th([&, c = ctx] { done.set_value((*t)->Start(c, &handler_)); });
  ASSERT_TRUE(clock_->WaitForWait(1));
  cancel();
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(fut.get().message(), "context canceled");
  th.join();
}

}  // namespace
}  // namespace parleyd::imessage
