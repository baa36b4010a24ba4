// The inbound side of the Telegram transport: getMe, the getUpdates loop and
// what it hands to the router, against the fake Bot API.
#include "parleyd/transport/telegram/poller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "testing/fake_telegram/transport_fixture.h"
#include "testing/recording_transport/recording_transport.h"

namespace parleyd::telegram {
namespace {

using fake_telegram::FakeTelegram;
using fake_telegram::InboundRecorder;
using fake_telegram::MessageUpdate;
using fake_telegram::PrivateText;
using fake_telegram::User;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class PollerTest : public fake_telegram::TelegramTransportTest {};

TEST(StripBotMentionTest, MatchesAnyCaseAndStripsEveryOccurrence) {
  EXPECT_EQ(StripBotMention("@Parley_Test_BOT hello", "parley_test_bot"), "hello");
  EXPECT_EQ(StripBotMention("hi @bot and @BOT again ", "bot"), "hi  and  again");
  EXPECT_EQ(StripBotMention("@bot", "bot"), "");
  EXPECT_EQ(StripBotMention("hello", "bot"), std::nullopt);
  EXPECT_EQ(StripBotMention("@bot hello", ""), std::nullopt);
}

TEST_F(PollerTest, PollsMessagesAndButtonPressesAndAdvancesTheOffset) {
  std::vector<std::string> logs;
  std::mutex log_mu;
  Options opts{.AllowAll = true};
  opts.Log.fn = [&](const std::string& level, const std::string& msg, const Json& fields) {
    std::lock_guard<std::mutex> lock(log_mu);
    logs.push_back(level + " " + msg + " " + fields.dump());
  };
  int64_t first = fake_.PushUpdate(MessageUpdate(
      42, "private", 42, 7, Json{{"text", "hello"}, {"reply_to_message", {{"message_id", 5}, {"chat", {{"id", 42}}}}}}));
  int64_t second = fake_.PushUpdate(Json{{"callback_query",
                                          {{"id", "cbq-1"},
                                           {"from", User(42)},
                                           {"data", "approve"},
                                           {"message", {{"message_id", 8}, {"chat", {{"id", -100}, {"type", "group"}}}}}}}});
  fake_.PushUpdate(Json{{"callback_query", {{"id", "cbq-2"}, {"from", User(43)}, {"data", "x"}}}});
  Run(Make(opts));
  ASSERT_TRUE(recorder_.WaitFor(3));
  auto msgs = recorder_.Recorded();
  EXPECT_EQ(msgs[0].Platform, "telegram");
  EXPECT_EQ(msgs[0].ChatID, "42");
  EXPECT_EQ(msgs[0].UserID, "42");
  EXPECT_EQ(msgs[0].MessageID, "7");
  EXPECT_EQ(msgs[0].ReplyToID, "5");
  EXPECT_EQ(msgs[0].Text, "hello");
  EXPECT_TRUE(msgs[0].ActionID.empty());

  EXPECT_EQ(msgs[1].ChatID, "-100");
  EXPECT_EQ(msgs[1].MessageID, "8");
  EXPECT_EQ(msgs[1].UserID, "42");
  EXPECT_EQ(msgs[1].ActionID, "cbq-1");
  EXPECT_EQ(msgs[1].Text, "approve");
  // A press without its message: the presser's private chat.
  EXPECT_EQ(msgs[2].ChatID, "43");
  EXPECT_EQ(msgs[2].MessageID, "");

  ASSERT_TRUE(fake_.WaitForCalls("answerCallbackQuery", 2));
  EXPECT_EQ(fake_.Calls("answerCallbackQuery")[0].params["callback_query_id"], "cbq-1");

  ASSERT_TRUE(fake_.WaitForCalls("getUpdates", 2));
  auto polls = fake_.Calls("getUpdates");
  EXPECT_EQ(polls[0].params["offset"], 0);
  EXPECT_EQ(polls[0].params["timeout"], 50);
  EXPECT_EQ(polls[0].params["allowed_updates"], Json::array({"message", "callback_query"}));
  EXPECT_EQ(polls[1].params["offset"], second + 2);
  EXPECT_GT(second, first);

  // The empty allowlist is announced once, without the token.
  std::lock_guard<std::mutex> lock(log_mu);
  int warnings = 0;
  for (const auto& l : logs) {
    EXPECT_EQ(l.find(fake_.token()), std::string::npos) << l;
    warnings += l.rfind("warn telegram allowlist is empty", 0) == 0;
  }
  EXPECT_EQ(warnings, 1);
}

TEST_F(PollerTest, GroupsNeedAMentionAndChannelsAreIgnored) {
  fake_.PushUpdate(MessageUpdate(-5, "group", 1, 10, Json{{"text", "@PARLEY_test_bot status"}}));
  fake_.PushUpdate(MessageUpdate(-5, "supergroup", 1, 11, Json{{"text", "no mention here"}}));
  fake_.PushUpdate(MessageUpdate(-6, "channel", 1, 12, Json{{"text", "@parley_test_bot channel post"}}));
  fake_.PushUpdate(MessageUpdate(-5, "supergroup", 1, 13, Json{{"caption", "see @parley_test_bot"}}));
  fake_.PushUpdate(Json{{"message", {{"message_id", 14}, {"chat", {{"id", 3}, {"type", "private"}}}, {"text", "x"}}}});
  Run(Make(Options{.AllowAll = true}));
  auto msgs = DeliveredBefore("marker");
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].Text, "status");
  EXPECT_EQ(msgs[0].ChatID, "-5");
  EXPECT_EQ(msgs[1].Text, "see");
}

TEST_F(PollerTest, AnUnreadableUpdateIsSkippedNotRetriedForever) {
  int64_t bad = fake_.PushUpdate(Json{{"message", {{"message_id", "not a number"}, {"chat", {{"id", 1}}}}}});
  fake_.PushUpdate(PrivateText(1, 81, "still flowing"));
  Run(Make(Options{.AllowAll = true}));
  ASSERT_TRUE(recorder_.WaitFor(1));
  EXPECT_EQ(recorder_.Recorded()[0].Text, "still flowing");
  ASSERT_TRUE(fake_.WaitForCalls("getUpdates", 2));
  EXPECT_GT(fake_.Calls("getUpdates")[1].params["offset"].get<int64_t>(), bad);
}

TEST_F(PollerTest, ALoneSurrogateIsReplacedInsteadOfStallingTheBatch) {
  fake_.PushRawUpdate(
      500, R"({"update_id":500,"message":{"message_id":5,"from":{"id":1},"chat":{"id":1,"type":"private"},)"
           R"("text":"a\ud83db"}})");
  fake_.PushUpdate(PrivateText(1, 6, "next"));
  Run(Make(Options{.AllowAll = true}));
  ASSERT_TRUE(recorder_.WaitFor(2));
  auto msgs = recorder_.Recorded();
  EXPECT_EQ(msgs[0].Text, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(msgs[1].Text, "next");
}

TEST_F(PollerTest, AnUpdateIDWithoutASuccessorIsRefused) {
  auto clock = std::make_shared<fakes::FakeClock>();
  fake_.PushUpdate(PrivateText(1, 5, "first"));
  Json huge = PrivateText(1, 6, "huge");
  huge["update_id"] = std::numeric_limits<int64_t>::max();
  fake_.PushUpdate(huge);
  int64_t last = fake_.PushUpdate(PrivateText(1, 7, "last"));
  Run(Make(Options{.AllowAll = true, .Clock = clock}));
  ASSERT_TRUE(recorder_.WaitFor(2));
  ASSERT_TRUE(fake_.WaitForCalls("getUpdates", 2));
  EXPECT_EQ(fake_.Calls("getUpdates")[1].params["offset"], last + 1);
  // The refused update keeps coming back: it is never delivered, and the
  // polls that bring nothing new are paced like empty ones.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(fake_.Calls("getUpdates").size(), 2u);
  auto msgs = recorder_.Recorded();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].Text, "first");
  EXPECT_EQ(msgs[1].Text, "last");
}

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(PollerTest, ADeeplyNestedBatchIsRetriedNotACrash) {
  // The batch cannot be read at all; polling backs off and goes on.
  auto clock = std::make_shared<fakes::FakeClock>();
  fake_.FailNextRaw("getUpdates", 200,
                    R"({"ok":true,"result":[{"update_id":1,"message":{"x":)" + Nested(100000) + "}}]}");
  fake_.PushUpdate(PrivateText(1, 5, "after"));
  Run(Make(Options{.AllowAll = true, .Clock = clock}));
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(1s);
  ASSERT_TRUE(recorder_.WaitFor(1));
  EXPECT_EQ(recorder_.Recorded()[0].Text, "after");
}

TEST_F(PollerTest, AllowlistFiltersMessagesAndPressesAlike) {
  fake_.PushUpdate(PrivateText(2, 20, "from a stranger"));
  fake_.PushUpdate(Json{{"callback_query", {{"id", "cb-stranger"}, {"from", User(2)}, {"data", "x"}}}});
  fake_.PushUpdate(MessageUpdate(-5, "group", 2, 21, Json{{"text", "@parley_test_bot hi"}}));
  fake_.PushUpdate(PrivateText(1, 22, "from a friend"));
  std::vector<std::string> logs;
  Options opts{.AllowedUserIDs = {1}};
  opts.Log.fn = [&](const std::string& level, const std::string& msg, const Json&) { logs.push_back(level + msg); };
  Run(Make(opts));
  auto msgs = DeliveredBefore("marker");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].Text, "from a friend");
  // The stranger's press is still answered.
  auto answered = fake_.Calls("answerCallbackQuery");
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].params["callback_query_id"], "cb-stranger");
  StopRun();
  for (const auto& l : logs) EXPECT_EQ(l.find("allowlist"), std::string::npos) << l;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(PollerTest, StoresMediaAsInboxFiles) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  fake_.AddFile("small", "photos/small.jpg", "tiny");
  fake_.AddFile("large", "photos/large.png", png);
  fake_.AddFile("doc", "documents/file_1", "%PDF-1.4");
  fake_.AddFile("voice", "voice/file_2.oga", "OggS");
  fake_.PushUpdate(MessageUpdate(1, "private", 1, 31,
                                 Json{{"caption", "look"},
                                      {"photo",
                                       {{{"file_id", "small"}, {"width", 90}, {"height", 90}},
                                        {{"file_id", "large"}, {"width", 800}, {"height", 600}},
                                        {{"file_id", "small"}, {"width", 600}, {"height", 800}}}}}));
  fake_.PushUpdate(
      MessageUpdate(1, "private", 1, 32, Json{{"document", {{"file_id", "doc"}, {"file_name", "../../etc/Report 1.PDF"}}}}));
  fake_.PushUpdate(MessageUpdate(1, "private", 1, 33, Json{{"voice", {{"file_id", "voice"}}}}));
  fake_.PushUpdate(MessageUpdate(1, "private", 1, 34, Json{{"caption", "gone"}, {"document", {{"file_id", "nope"}}}}));
  Run(Make(Options{.AllowAll = true, .InboxDir = inbox_}));
  auto msgs = DeliveredBefore("marker");
  ASSERT_EQ(msgs.size(), 4u);

  ASSERT_EQ(msgs[0].Attachments.size(), 1u);
  const auto& photo = msgs[0].Attachments[0];
  EXPECT_EQ(msgs[0].Text, "look");
  EXPECT_EQ(photo.Kind, "image");
  EXPECT_EQ(photo.Name, "31-img.png");
  EXPECT_EQ(photo.MimeType, "image/png");
  EXPECT_TRUE(photo.Data.empty());
  EXPECT_EQ(fs::path(photo.URL).parent_path().parent_path(), fs::path(inbox_));
  EXPECT_EQ(ReadFile(photo.URL), png);

  ASSERT_EQ(msgs[1].Attachments.size(), 1u);
  EXPECT_EQ(msgs[1].Attachments[0].Kind, "file");
  EXPECT_EQ(msgs[1].Attachments[0].Name, "32-Report_1.PDF");
  EXPECT_EQ(ReadFile(msgs[1].Attachments[0].URL), "%PDF-1.4");
  EXPECT_TRUE(msgs[1].Text.empty());

  ASSERT_EQ(msgs[2].Attachments.size(), 1u);
  EXPECT_EQ(msgs[2].Attachments[0].Name, "33-voice.ogg");

  // A failed download drops the attachment, not the text.
  EXPECT_EQ(msgs[3].Text, "gone");
  EXPECT_TRUE(msgs[3].Attachments.empty());
}

TEST_F(PollerTest, DownloadCapIsFiftyMebibytes) {
  fake_.AddFile("exact", "big/exact", std::string(kMaxDownloadBytes, 'a'));
  fake_.AddFile("over", "big/over", std::string(kMaxDownloadBytes + 1, 'b'));
  fake_.PushUpdate(MessageUpdate(1, "private", 1, 41, Json{{"document", {{"file_id", "exact"}, {"file_name", "a.bin"}}}}));
  fake_.PushUpdate(MessageUpdate(1, "private", 1, 42,
                                 Json{{"caption", "too big"}, {"document", {{"file_id", "over"}, {"file_name", "b.bin"}}}}));
  Run(Make(Options{.AllowAll = true, .InboxDir = inbox_}));
  // Two 50 MiB downloads: slow under a sanitizer.
  auto msgs = DeliveredBefore("marker", 120s);
  ASSERT_EQ(msgs.size(), 2u);
  ASSERT_EQ(msgs[0].Attachments.size(), 1u);
  EXPECT_EQ(fs::file_size(msgs[0].Attachments[0].URL), static_cast<uintmax_t>(kMaxDownloadBytes));
  EXPECT_EQ(msgs[1].Text, "too big");
  EXPECT_TRUE(msgs[1].Attachments.empty());
}

TEST_F(PollerTest, MediaWithoutInboxDirGetsANotice) {
  fake_.AddFile("p", "photos/p.jpg", "jpeg");
  fake_.PushUpdate(MessageUpdate(7, "private", 7, 51, Json{{"caption", "with caption"}, {"photo", {{{"file_id", "p"}}}}}));
  fake_.PushUpdate(MessageUpdate(7, "private", 7, 52, Json{{"photo", {{{"file_id", "p"}}}}}));
  Run(Make(Options{.AllowAll = true}));
  auto msgs = DeliveredBefore("marker");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].Text, "with caption");
  EXPECT_TRUE(msgs[0].Attachments.empty());
  auto sent = fake_.Calls("sendMessage");
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& c : sent) {
    EXPECT_EQ(c.params["chat_id"], "7");
    EXPECT_EQ(c.params["text"], "当前未配置附件收件目录，图片/文件/语音已被忽略，请发送文字。");
  }
  EXPECT_EQ(fake_.downloads(), 0);
}

TEST_F(PollerTest, RejectedTokenEndsStartWithoutRetry) {
  auto t = Make(Options{.BotToken = "999:REVOKED-secret"});
  Run(t);
  ASSERT_TRUE(WaitStartDone(10s));
  ASSERT_TRUE(start_err_);
  EXPECT_EQ(start_err_.message(), "telegram getMe: api error 401: Unauthorized");
  EXPECT_EQ(start_err_.message().find("REVOKED"), std::string::npos);
  EXPECT_EQ(fake_.Calls("getMe").size(), 1u);
  EXPECT_TRUE(fake_.Calls("getUpdates").empty());
}

TEST_F(PollerTest, GetMeRefusedByItsStatusIsFinalWhateverTheBody) {
  // A wrong self-hosted base URL: a web server answers with an HTML page.
  for (int status : {401, 404}) {
    FakeTelegram web;
    ASSERT_FALSE(web.Start());
    web.FailNextRaw("getMe", status, "<html>Not here</html>");
    auto t = Transport::New(
        Options{.BotToken = web.token(), .BaseURL = web.base_url(), .Clock = std::make_shared<fakes::FakeClock>()});
    ASSERT_TRUE(t.ok());
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
    InboundRecorder r;
    base::Error e = (*t)->Start(ctx, &r);
    cancel();
    EXPECT_EQ(e.message(), "telegram getMe: decode: invalid JSON in HTTP " + std::to_string(status) + " response");
    EXPECT_EQ(web.Calls("getMe").size(), 1u);
    EXPECT_TRUE(web.Calls("getUpdates").empty());
  }
}

TEST_F(PollerTest, ServerErrorsAreRetriedAfterABackOff) {
  auto clock = std::make_shared<fakes::FakeClock>();
  fake_.FailNextRaw("getMe", 502, "<html>Bad Gateway</html>");
  fake_.FailNextRaw("getUpdates", 502, "<html>Bad Gateway</html>");
  fake_.PushUpdate(PrivateText(1, 61, "after the outage"));
  Run(Make(Options{.AllowAll = true, .Clock = clock}));
  ASSERT_TRUE(clock->WaitForSleepers(1));  // getMe back-off
  EXPECT_EQ(fake_.Calls("getMe").size(), 1u);
  clock->Advance(1s);
  ASSERT_TRUE(fake_.WaitForCalls("getUpdates", 1));
  ASSERT_TRUE(clock->WaitForSleepers(1));  // getUpdates back-off
  EXPECT_EQ(fake_.Calls("getUpdates").size(), 1u);
  clock->Advance(1s);
  ASSERT_TRUE(recorder_.WaitFor(1));
  EXPECT_EQ(recorder_.Recorded()[0].Text, "after the outage");
  EXPECT_EQ(fake_.Calls("getMe").size(), 2u);
  EXPECT_FALSE(WaitStartDone(0ms));
}

TEST_F(PollerTest, EmptyPollsStartAtLeastOneSecondApart) {
  // A server that ignores the long-poll timeout and answers at once.
  auto clock = std::make_shared<fakes::FakeClock>();
  fake_.SetLongPollCap(0ms);
  fake_.PushUpdate(PrivateText(1, 5, "hi"));
  Run(Make(Options{.AllowAll = true, .Clock = clock}));
  ASSERT_TRUE(recorder_.WaitFor(1));
  // The poll that brought the update is followed at once by the next; that
  // one comes back empty, and the third waits for the clock.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(fake_.Calls("getUpdates").size(), 2u);
  clock->Advance(999ms);
  EXPECT_EQ(fake_.Calls("getUpdates").size(), 2u);
  clock->Advance(1ms);
  ASSERT_TRUE(fake_.WaitForCalls("getUpdates", 3));
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(fake_.Calls("getUpdates").size(), 3u);
}

TEST_F(PollerTest, LeavingTheLoopConfirmsHandledUpdates) {
  // The host cancels while the batch is being handled; the rest of the batch
  // is neither delivered nor confirmed.
  recorder_.SetHook([&](const transport::InboundMessage& m) {
    if (m.Text == "second") cancel_();
  });
  fake_.PushUpdate(PrivateText(1, 71, "first"));
  int64_t second = fake_.PushUpdate(PrivateText(1, 72, "second"));
  fake_.PushUpdate(PrivateText(1, 73, "third"));
  Run(Make(Options{.AllowAll = true}));
  ASSERT_TRUE(WaitStartDone(10s));
  EXPECT_TRUE(start_err_.Is(base::Canceled()));
  EXPECT_EQ(recorder_.Recorded().size(), 2u);
  auto polls = fake_.Calls("getUpdates");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[1].params["offset"], second + 1);
  EXPECT_EQ(polls[1].params["timeout"], 0);
  EXPECT_EQ(fake_.confirmed_offset(), second + 1);
  EXPECT_EQ(fake_.pending_updates(), 1u);

  // A rebuilt transport starts at offset 0 and sees only the third message.
  runner_.join();
  (void)t_->Stop();
  InboundRecorder next;
  auto t2 = Make(Options{.AllowAll = true});
  auto [ctx2, cancel2] = base::WithCancel(base::Background());
  std::thread run2([&, ctx2 = ctx2] { (void)t2->Start(ctx2, &next); });
  ASSERT_TRUE(next.WaitFor(1));
  EXPECT_EQ(next.Recorded()[0].Text, "third");
  cancel2();
  run2.join();
}

TEST_F(PollerTest, CancellationEndsALongPollPromptly) {
  Run(Make(Options{.AllowAll = true}));
  ASSERT_TRUE(fake_.WaitForPollWaiting());
  cancel_();
  ASSERT_TRUE(WaitStartDone(10s));  // the fake would hold the poll for a minute
  EXPECT_TRUE(start_err_.Is(base::Canceled())) << start_err_.message();
  // Nothing was handled, so there is nothing to confirm.
  EXPECT_EQ(fake_.Calls("getUpdates").size(), 1u);
}

}  // namespace
}  // namespace parleyd::telegram
