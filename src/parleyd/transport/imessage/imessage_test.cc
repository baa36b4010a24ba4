#include "parleyd/transport/imessage/imessage.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "parleyd/transport/imessage/test_support.h"
#include "testing/capture_logger/capture_logger.h"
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
    o.StagingDir = dir_ + "/staging";
    o.AllowAll = true;  // with an empty list: every sender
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
  ASSERT_FALSE(db_->Exec("UPDATE message SET handle_id = (SELECT ROWID FROM handle WHERE id = '+15551234567') "
                         "WHERE ROWID = " + std::to_string(stranger)));
  Poll();
  EXPECT_EQ(handler_.Messages().size(), 3u);
  std::lock_guard<std::mutex> lock(log_mu_);
  EXPECT_TRUE(log_.empty()) << "an allowlist is configured: nothing to warn about";
}

// Without allowAll a stranger pairs in a one-to-one chat (one reply), is
// silent in a group, and gets in once approved; rows of the SMS service are
// refused (their sender numbers can be forged) unless allowSms is set.
TEST_F(IMessageTest, StrangersPairAndSmsRowsAreRefused) {
  auto log = std::make_shared<fakes::CaptureLogger>();
  auto store = std::make_shared<pairing::Store>(dir_ + "/pairing.json", log);
  Options o = DefaultOptions();
  o.AllowAll = false;
  o.Pairing = std::make_shared<pairing::Gate>(store, log);
  StartTransport(o);
  const std::string dm = "iMessage;-;+15550000001";
  Append({.text = "from a stranger", .handle = "+15550000001", .chat = dm});
  Append({.text = "again", .handle = "+15550000001", .chat = dm});
  Append({.text = "in a group", .handle = "+15550000002", .chat = "iMessage;+;chat42"});
  Poll();
  EXPECT_TRUE(handler_.Texts().empty());
  auto snap = store->List();
  ASSERT_EQ(snap->pending.size(), 1u);
  const std::string code = snap->pending[0].code;
  auto scripts = runner_->Scripts();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_THAT(scripts[0], ::testing::HasSubstr("approve " + code));
  EXPECT_THAT(scripts[0], ::testing::HasSubstr(dm));

  ASSERT_TRUE(store->Approve(code).ok());
  const int64_t sms = Append({.text = "forged over sms", .handle = "+15550000001", .chat = dm});
  ASSERT_FALSE(db_->Exec("UPDATE message SET service = 'SMS' WHERE ROWID = " + std::to_string(sms)));
  Append({.text = "approved now", .handle = "+15550000001", .chat = dm});
  Poll();
  EXPECT_THAT(handler_.Texts(), ElementsAre("approved now"));
}

// allowSms takes SMS rows (here from an allowlisted handle on an SMS handle row).
TEST_F(IMessageTest, AllowSmsTakesSmsRows) {
  Options with_sms = DefaultOptions();
  with_sms.AllowedHandles = {"+15550000009"};
  with_sms.AllowSms = true;
  StartTransport(with_sms);
  Append({.text = "sms welcome", .handle = "+15550000009", .chat = "SMS;-;+15550000009"});
  ASSERT_FALSE(db_->Exec("UPDATE handle SET service = 'SMS' WHERE id = '+15550000009'"));
  Poll();
  EXPECT_THAT(handler_.Texts(), ElementsAre("sms welcome"));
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

// Tapbacks, their removal, edits of a reaction and group events are rows of
// the message table that refer to other messages: none becomes a prompt, and
// each moves the cursor.
TEST_F(IMessageTest, ReactionsAndGroupEventsAreNotMessages) {
  StartTransport();
  Append({.guid = "G-1", .text = "hello"});
  struct Row {
    int64_t associated_type, item_type;
    const char* text;
  };
  const Row rows[] = {
      {2000, 0, "Loved “hello”"},       {2001, 0, "Liked “hello”"},   {2003, 0, "Laughed at “hello”"},
      {2006, 0, "Reacted 🎉 to “hello”"}, {3001, 0, "Removed a like from “hello”"},
      {0, 1, "Ada added Bob to the conversation."},                    {0, 2, "Ada named the conversation “x”."},
  };
  for (const Row& r : rows) {
    Append({.text = r.text,
            .associated_message_type = r.associated_type,
            .associated_message_guid = r.associated_type ? std::optional<std::string>("p:0/G-1") : std::nullopt,
            .item_type = r.item_type});
  }
  Append({.text = "after the reactions"});
  Poll();
  EXPECT_THAT(handler_.Texts(), ElementsAre("hello", "after the reactions"));
  Poll();
  EXPECT_EQ(handler_.Messages().size(), 2u);
  EXPECT_TRUE(runner_->Scripts().empty());
}

// An attachment Messages is still receiving is waited for, then delivered
// whole; one that never finishes is left out after the wait, and the text
// still goes through.
TEST_F(IMessageTest, AttachmentsStillTransferringAreWaitedFor) {
  Options o = DefaultOptions();
  o.AttachmentWait = 3s;
  o.Log.fn = [this](const std::string& level, const std::string& message, const base::Json&) {
    std::lock_guard<std::mutex> lock(log_mu_);
    log_.push_back(level + " " + message);
  };
  StartTransport(o);
  const std::string photo = dir_ + "/IMG_0002.jpeg";
  Append({.text = "photo", .attachments = {{photo, "IMG_0002.jpeg", "image/jpeg", /*transfer_state=*/3}}});
  // The poll reads the row and waits for the transfer (a recheck of 1 s).
  Poll();
  EXPECT_TRUE(handler_.Messages().empty());
  EXPECT_EQ(clock_->Waits().back(), 1s);
  std::ofstream(photo) << "whole jpeg";
  ASSERT_FALSE(db_->Exec("UPDATE attachment SET transfer_state = 5"));
  Poll();  // the recheck sees it finished; the message goes out
  auto msgs = handler_.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_EQ(msgs[0].Attachments.size(), 1u);
  EXPECT_EQ(Slurp(msgs[0].Attachments[0].URL), "whole jpeg");

  std::ofstream(dir_ + "/partial.mov") << "half";
  Append({.text = "video", .attachments = {{dir_ + "/partial.mov", "partial.mov", "video/quicktime", 1}}});
  for (int i = 0; i < 10 && handler_.Messages().size() < 2; ++i) Poll();
  msgs = handler_.Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].Text, "video");
  EXPECT_TRUE(msgs[1].Attachments.empty());
  // The rechecks stopped at the 3 s bound: 1 s, 1 s, 1 s.
  auto waits = clock_->Waits();
  EXPECT_EQ(std::count(waits.begin(), waits.end(), 1s), 1 + 3);
  std::lock_guard<std::mutex> lock(log_mu_);
  EXPECT_THAT(log_, ::testing::Contains("info imessage attachment still transferring; waiting"));
  EXPECT_THAT(log_, ::testing::Contains("warn imessage attachment still transferring; left out"));
}

// Rows stored after Start began but before its first query answered (a slow
// query on a large database) are delivered; older rows are history, also
// one whose date is late but that lies below an older row.
TEST_F(IMessageTest, StartKeepsRowsStoredDuringASlowFirstQuery) {
  const int64_t started = TimeToAppleTimestamp(clock_->WallNow());
  Append({.text = "history with a skewed date", .date = started + 5'000'000'000});
  Append({.text = "history", .date = started - 1'000'000'000});
  Append({.text = "arrived while the query ran", .date = started});
  Append({.text = "also meanwhile", .date = started + 1'000'000});
  StartTransport();
  Poll();
  EXPECT_THAT(handler_.Texts(), ElementsAre("arrived while the query ran", "also meanwhile"));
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

// The path a send-file script names (its first string literal, unescaped).
std::string ScriptFilePath(const std::string& script) {
  const std::string marker = "send POSIX file \"";
  const size_t at = script.find(marker);
  if (at == std::string::npos) return "";
  std::string out;
  for (size_t i = at + marker.size(); i < script.size() && script[i] != '"'; ++i) {
    if (script[i] == '\\') ++i;
    out.push_back(script[i]);
  }
  return out;
}

// Messages reads only files inside its sandbox: each file is copied into a
// folder of its own under the staging directory and the copy is sent. A
// failed send is an error and leaves no copy behind.
TEST_F(IMessageTest, SendAttachmentStagesACopyThenSendsTheCaption) {
  const std::string staging = dir_ + "/staging";
  const std::string png = dir_ + "/a \"1\".png", pdf = dir_ + "/b.pdf";
  std::ofstream(png) << "PNG";
  std::ofstream(pdf) << "PDF";
  // A folder left by a send two days ago is pruned by the next send.
  const std::string old_folder = staging + "/OLDOLD";
  fs::create_directories(old_folder);
  std::ofstream(old_folder + "/x") << "x";
  fs::last_write_time(old_folder, fs::file_time_type::clock::now() - std::chrono::hours(48));

  auto t = Transport::New(DefaultOptions());
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)->staging_dir(), staging);
  auto ctx = base::Background();
  auto id = (*t)->SendAttachment(ctx, kChat, {.Kind = "image", .Path = png, .Caption = "the chart"});
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_THAT(*id, ::testing::StartsWith("osa:"));
  ASSERT_TRUE((*t)->SendAttachment(ctx, kChat, {.Kind = "file", .Path = pdf}).ok());
  auto scripts = runner_->Scripts();
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_EQ(scripts[1], TextScript("the chart"));
  const std::string sent_png = ScriptFilePath(scripts[0]), sent_pdf = ScriptFilePath(scripts[2]);
  EXPECT_EQ(scripts[0], SendFileScript(sent_png, kChat));
  EXPECT_EQ(scripts[2], SendFileScript(sent_pdf, kChat));
  for (const auto& [sent, name, content] : {std::tuple{sent_png, "a \"1\".png", "PNG"}, {sent_pdf, "b.pdf", "PDF"}}) {
    EXPECT_EQ(fs::path(sent).filename(), name);
    EXPECT_EQ(fs::path(sent).parent_path().parent_path(), staging) << sent;
    EXPECT_EQ(Slurp(sent), content);
  }
  EXPECT_NE(fs::path(sent_png).parent_path(), fs::path(sent_pdf).parent_path()) << "one folder per send";
  EXPECT_FALSE(fs::exists(old_folder));

  EXPECT_EQ((*t)->SendAttachment(ctx, "", {.Path = "/p"}).error().message(),
            "imessage send attachment: chatID required");
  EXPECT_EQ((*t)->SendAttachment(ctx, kChat, {}).error().message(), "imessage send attachment: path required");
  EXPECT_EQ((*t)->SendAttachment(ctx, kChat, {.Path = dir_ + "/missing"}).error().message(),
            "imessage send attachment: stage " + dir_ + "/missing: open " + dir_ +
                "/missing: no such file or directory");
  EXPECT_EQ((*t)->SendAttachment(ctx, kChat, {.Path = dir_}).error().message(),
            "imessage send attachment: stage " + dir_ + ": " + dir_ + ": not a regular file");
  runner_->SetFailure(base::Error::New("osascript: boom (output: )"));
  EXPECT_EQ((*t)->SendAttachment(ctx, kChat, {.Path = pdf, .Caption = "c"}).error().message(),
            "imessage send attachment: osascript: boom (output: )");
  EXPECT_EQ(runner_->Scripts().size(), 4u);  // no caption after a failed file
  size_t folders = 0;
  for (const auto& e : fs::directory_iterator(staging)) folders += e.is_directory() ? 1 : 0;
  EXPECT_EQ(folders, 2u) << "the failed send's copy is removed";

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
