#include "parleyd/transport/telegram/telegram.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "testing/fake_telegram/fake_telegram.h"

namespace parleyd::telegram {
namespace {

using fake_telegram::FakeTelegram;
using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ---- pure helpers ------------------------------------------------------------------

TEST(MarkdownToHTMLTest, RendersTheSupportedSubset) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a < b > c & d", "a &lt; b &gt; c &amp; d"},
      {"**bold** and *it*", "<b>bold</b> and <i>it</i>"},
      {"**never closed", "**never closed"},
      {"a * b", "a * b"},
      {"**a*b**", "<b>a*b</b>"},
      {"use `x<y` now", "use <code>x&lt;y</code> now"},
      {"empty `` span", "empty <code></code> span"},
      {"one ` tick", "one ` tick"},
      {"[site](https://e.org/?a=1&b=\"2\")", "<a href=\"https://e.org/?a=1&amp;b=\"2\"\">site</a>"},
      {"[**b**](u)", "<a href=\"u\"><b>b</b></a>"},
      {"[x]()", "[x]()"},
      {"[x] (u)", "[x] (u)"},
      {"```json\n{\"a\":1}\n```", "<pre><code class=\"language-json\">{\"a\":1}</code></pre>"},
      {"```\nplain <b>\n```", "<pre>plain &lt;b&gt;</pre>"},
      {"```two words\ncode\n```", "<pre>two words\ncode</pre>"},
      {"```inline```", "<pre>inline</pre>"},
      {"before ```py\nx = 1\nrest", "before <pre><code class=\"language-py\">x = 1\nrest</code></pre>"},
      {"*a* ```\n**no** bold\n``` **yes**", "<i>a</i> <pre>**no** bold</pre> <b>yes</b>"},
      {"中文 **粗体**", "中文 <b>粗体</b>"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MarkdownToHTML(in), want) << in;
}

TEST(StripBotMentionTest, MatchesAnyCaseAndStripsEveryOccurrence) {
  EXPECT_EQ(StripBotMention("@Parley_Test_BOT hello", "parley_test_bot"), "hello");
  EXPECT_EQ(StripBotMention("hi @bot and @BOT again ", "bot"), "hi  and  again");
  EXPECT_EQ(StripBotMention("@bot", "bot"), "");
  EXPECT_EQ(StripBotMention("hello", "bot"), std::nullopt);
  EXPECT_EQ(StripBotMention("@bot hello", ""), std::nullopt);
}

TEST(BuildInlineKeyboardTest, CutsValuesOnCharacterBoundariesAndDropsEmptyRows) {
  std::string ascii(70, 'v');
  std::string straddle = std::string(62, 'a') + "中";  // bytes 62..64 hold one character
  auto kb = BuildInlineKeyboard({{}, {{"A", ascii}, {"B", straddle}}, {}});
  ASSERT_TRUE(kb);
  ASSERT_EQ((*kb)["inline_keyboard"].size(), 1u);
  EXPECT_EQ((*kb)["inline_keyboard"][0][0]["callback_data"], std::string(64, 'v'));
  EXPECT_EQ((*kb)["inline_keyboard"][0][1]["callback_data"], std::string(62, 'a'));
  EXPECT_EQ((*kb)["inline_keyboard"][0][1]["text"], "B");
  EXPECT_FALSE(BuildInlineKeyboard({{}, {}}));
}

TEST(TelegramNewTest, RequiresTokenAndReportsCapabilities) {
  auto bad = Transport::New(Options{});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "telegram transport: BotToken is required");

  auto t = Transport::New(Options{.BotToken = "1:x"});
  ASSERT_TRUE(t.ok());
  auto c = (*t)->Capabilities();
  EXPECT_TRUE(c.SupportsMessageEdit && c.SupportsButtons && c.SupportsFileUpload && c.SupportsThreads &&
              c.SupportsReactions);
  EXPECT_FALSE(c.SupportsCards || c.DeferUntilTurnEnd);
  EXPECT_EQ(c.MaxMessageLength, 4096);
  EXPECT_EQ((*t)->Name(), "telegram");
  EXPECT_NE(dynamic_cast<transport::Reactor*>(t->get()), nullptr);
}

// ---- against the fake Bot API ----------------------------------------------------

class Recorder : public transport::MessageHandler {
 public:
  base::Error HandleInbound(const base::Ctx& ctx, transport::InboundMessage msg) override {
    std::function<void(const transport::InboundMessage&)> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      msgs_.push_back(msg);
      hook = hook_;
    }
    cv_.notify_all();
    if (hook) hook(msg);
    (void)ctx;
    return base::Error();
  }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return msgs_.size() >= n; });
  }
  std::vector<transport::InboundMessage> Messages() {
    std::lock_guard<std::mutex> lock(mu_);
    return msgs_;
  }
  void SetHook(std::function<void(const transport::InboundMessage&)> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    hook_ = std::move(hook);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<transport::InboundMessage> msgs_;
  std::function<void(const transport::InboundMessage&)> hook_;
};

Json User(int64_t id) { return Json{{"id", id}, {"is_bot", false}, {"username", "user" + std::to_string(id)}}; }

Json MessageUpdate(int64_t chat, const std::string& type, int64_t user, int64_t message_id, Json extra) {
  Json m = {{"message_id", message_id}, {"from", User(user)}, {"chat", {{"id", chat}, {"type", type}}},
            {"date", 1700000000}};
  for (auto& [k, v] : extra.items()) m[k] = v;
  return Json{{"message", m}};
}

Json PrivateText(int64_t user, int64_t message_id, const std::string& text) {
  return MessageUpdate(user, "private", user, message_id, Json{{"text", text}});
}

class TelegramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fake_.Start());
    char tmpl[] = "/tmp/telegram_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    inbox_ = tmpl;
  }
  void TearDown() override {
    StopRun();
    fake_.Stop();
    std::error_code ec;
    fs::remove_all(inbox_, ec);
  }

  std::shared_ptr<Transport> Make(Options opts = {}) {
    if (opts.BotToken.empty()) opts.BotToken = fake_.token();
    if (opts.BaseURL.empty()) opts.BaseURL = fake_.base_url() + "/";
    auto t = Transport::New(std::move(opts));
    EXPECT_TRUE(t.ok());
    return *t;
  }

  // Runs Start on a thread of its own.
  void Run(std::shared_ptr<Transport> t) {
    t_ = std::move(t);
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    runner_ = std::thread([this] {
      base::Error e = t_->Start(ctx_, &recorder_);
      std::lock_guard<std::mutex> lock(mu_);
      start_err_ = e;
      start_done_ = true;
      cv_.notify_all();
    });
  }
  bool WaitStartDone(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return start_done_; });
  }
  void StopRun() {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
    if (t_) t_->Stop();
  }
  // Every update pushed before a final marker message has been handled once
  // the marker arrives.
  std::vector<transport::InboundMessage> DeliveredBefore(const std::string& marker, size_t max = 10) {
    fake_.PushUpdate(PrivateText(1, 99999, marker));
    EXPECT_TRUE(recorder_.WaitFor(1));
    for (int i = 0; i < 1000; i++) {
      auto msgs = recorder_.Messages();
      if (!msgs.empty() && msgs.back().Text == marker) {
        msgs.pop_back();
        return msgs;
      }
      if (msgs.size() > max) break;
      recorder_.WaitFor(msgs.size() + 1, 10ms);
    }
    ADD_FAILURE() << "marker not delivered";
    return {};
  }

  FakeTelegram fake_;
  std::string inbox_;
  Recorder recorder_;
  std::shared_ptr<Transport> t_;
  base::Ctx ctx_;
  base::CancelFunc cancel_;
  std::thread runner_;
  std::mutex mu_;
  std::condition_variable cv_;
  base::Error start_err_;
  bool start_done_ = false;
};

TEST_F(TelegramTest, PollsMessagesAndButtonPressesAndAdvancesTheOffset) {
  std::vector<std::string> logs;
  std::mutex log_mu;
  Options opts;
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
  auto msgs = recorder_.Messages();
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

TEST_F(TelegramTest, GroupsNeedAMentionAndChannelsAreIgnored) {
  fake_.PushUpdate(MessageUpdate(-5, "group", 1, 10, Json{{"text", "@PARLEY_test_bot status"}}));
  fake_.PushUpdate(MessageUpdate(-5, "supergroup", 1, 11, Json{{"text", "no mention here"}}));
  fake_.PushUpdate(MessageUpdate(-6, "channel", 1, 12, Json{{"text", "@parley_test_bot channel post"}}));
  fake_.PushUpdate(MessageUpdate(-5, "supergroup", 1, 13, Json{{"caption", "see @parley_test_bot"}}));
  fake_.PushUpdate(Json{{"message", {{"message_id", 14}, {"chat", {{"id", 3}, {"type", "private"}}}, {"text", "x"}}}});
  Run(Make());
  auto msgs = DeliveredBefore("marker");
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].Text, "status");
  EXPECT_EQ(msgs[0].ChatID, "-5");
  EXPECT_EQ(msgs[1].Text, "see");
}

TEST_F(TelegramTest, AnUnreadableUpdateIsSkippedNotRetriedForever) {
  int64_t bad = fake_.PushUpdate(Json{{"message", {{"message_id", "not a number"}, {"chat", {{"id", 1}}}}}});
  fake_.PushUpdate(PrivateText(1, 81, "still flowing"));
  Run(Make());
  ASSERT_TRUE(recorder_.WaitFor(1));
  EXPECT_EQ(recorder_.Messages()[0].Text, "still flowing");
  ASSERT_TRUE(fake_.WaitForCalls("getUpdates", 2));
  EXPECT_GT(fake_.Calls("getUpdates")[1].params["offset"].get<int64_t>(), bad);
}

TEST_F(TelegramTest, AllowlistFiltersMessagesAndPressesAlike) {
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

TEST_F(TelegramTest, StoresMediaAsInboxFiles) {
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
  Run(Make(Options{.InboxDir = inbox_}));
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

TEST_F(TelegramTest, DownloadCapIsFiftyMebibytes) {
  fake_.AddFile("exact", "big/exact", std::string(kMaxDownloadBytes, 'a'));
  fake_.AddFile("over", "big/over", std::string(kMaxDownloadBytes + 1, 'b'));
  fake_.PushUpdate(MessageUpdate(1, "private", 1, 41, Json{{"document", {{"file_id", "exact"}, {"file_name", "a.bin"}}}}));
  fake_.PushUpdate(MessageUpdate(1, "private", 1, 42,
                                 Json{{"caption", "too big"}, {"document", {{"file_id", "over"}, {"file_name", "b.bin"}}}}));
  Run(Make(Options{.InboxDir = inbox_}));
  auto msgs = DeliveredBefore("marker");
  ASSERT_EQ(msgs.size(), 2u);
  ASSERT_EQ(msgs[0].Attachments.size(), 1u);
  EXPECT_EQ(fs::file_size(msgs[0].Attachments[0].URL), static_cast<uintmax_t>(kMaxDownloadBytes));
  EXPECT_EQ(msgs[1].Text, "too big");
  EXPECT_TRUE(msgs[1].Attachments.empty());
}

TEST_F(TelegramTest, MediaWithoutInboxDirGetsANotice) {
  fake_.AddFile("p", "photos/p.jpg", "jpeg");
  fake_.PushUpdate(MessageUpdate(7, "private", 7, 51, Json{{"caption", "with caption"}, {"photo", {{{"file_id", "p"}}}}}));
  fake_.PushUpdate(MessageUpdate(7, "private", 7, 52, Json{{"photo", {{{"file_id", "p"}}}}}));
  Run(Make());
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

TEST_F(TelegramTest, SendsHTMLWithReplyAndKeyboardAndFallsBackToPlainText) {
  auto t = Make();
  auto ctx = base::Background();
  transport::OutboundMessage msg;
  msg.Text = "**done** <ok>";
  msg.ReplyToID = "17";
  msg.Buttons = {{{"Yes", "yes"}, {"No", "no"}}};
  auto id = t->SendMessage(ctx, "42", msg);
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto call = fake_.Calls("sendMessage").back();
  EXPECT_EQ(call.params["chat_id"], "42");
  EXPECT_EQ(call.params["text"], "<b>done</b> &lt;ok&gt;");
  EXPECT_EQ(call.params["parse_mode"], "HTML");
  EXPECT_EQ(call.params["reply_parameters"], Json({{"message_id", 17}}));
  EXPECT_EQ(call.params["reply_markup"]["inline_keyboard"][0][1]["callback_data"], "no");
  EXPECT_EQ(fake_.MessageText("42", std::stoll(*id)), "<b>done</b> &lt;ok&gt;");

  msg = {};
  msg.Text = "plain";
  msg.ReplyToID = "abc";
  ASSERT_TRUE(t->SendMessage(ctx, "42", msg).ok());
  call = fake_.Calls("sendMessage").back();
  EXPECT_FALSE(call.params.contains("reply_parameters"));
  EXPECT_FALSE(call.params.contains("reply_markup"));

  // A quote in a link URL breaks the markup: the raw Markdown goes out.
  size_t before = fake_.Calls("sendMessage").size();
  msg.Text = "see [it](https://e.org/\"x)";
  id = t->SendMessage(ctx, "42", msg);
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto calls = fake_.Calls("sendMessage");
  ASSERT_EQ(calls.size(), before + 2);
  EXPECT_EQ(calls.back().params["text"], msg.Text);
  EXPECT_FALSE(calls.back().params.contains("parse_mode"));

  // Other refusals are wrapped and final.
  fake_.FailNext("sendMessage", 403, "Forbidden: bot was blocked by the user");
  auto failed = t->SendMessage(ctx, "42", msg);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "telegram send: telegram sendMessage: api error 403: Forbidden: bot was blocked by the user");
  const APIError* api = failed.error().As<APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->code, 403);
}

TEST_F(TelegramTest, EditsTreatUnchangedTextAsSuccess) {
  auto t = Make();
  auto ctx = base::Background();
  transport::OutboundMessage msg;
  msg.Text = "first";
  auto id = t->SendMessage(ctx, "42", msg);
  ASSERT_TRUE(id.ok());
  msg.Text = "*second*";
  ASSERT_FALSE(t->EditMessage(ctx, "42", *id, msg));
  EXPECT_EQ(fake_.MessageText("42", std::stoll(*id)), "<i>second</i>");
  EXPECT_FALSE(t->EditMessage(ctx, "42", *id, msg));  // "message is not modified"
  auto edits = fake_.Calls("editMessageText");
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(edits[0].params["message_id"], std::stoll(*id));

  // Fallback on edits too.
  msg.Text = "[a](b\"c)";
  ASSERT_FALSE(t->EditMessage(ctx, "42", *id, msg));
  EXPECT_EQ(fake_.MessageText("42", std::stoll(*id)), "[a](b\"c)");

  base::Error bad = t->EditMessage(ctx, "42", "x1", msg);
  EXPECT_EQ(bad.message(), "telegram edit: bad message id \"x1\": strconv.ParseInt: parsing \"x1\": invalid syntax");
  base::Error missing = t->EditMessage(ctx, "42", "123456", msg);
  EXPECT_EQ(missing.message().rfind("telegram edit: telegram editMessageText: api error 400:", 0), 0u)
      << missing.message();
  EXPECT_FALSE(t->EndStream(ctx, "42", *id));
}

TEST_F(TelegramTest, UploadsAreMultipartInFieldOrder) {
  auto t = Make();
  auto ctx = base::Background();
  std::string path = inbox_ + "/chart.png";
  {
    std::ofstream(path, std::ios::binary) << std::string("\x89PNG\0\1", 6);
  }
  auto id = t->SendAttachment(ctx, "42", {"image", path, "the <chart>"});
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto call = fake_.Calls("sendPhoto").back();
  ASSERT_EQ(call.parts.size(), 3u);
  EXPECT_EQ(call.parts[0].name, "chat_id");
  EXPECT_EQ(call.parts[0].data, "42");
  EXPECT_EQ(call.parts[1].name, "caption");
  EXPECT_EQ(call.parts[1].data, "the <chart>");
  EXPECT_EQ(call.parts[2].name, "photo");
  EXPECT_EQ(call.parts[2].filename, "chart.png");
  EXPECT_EQ(call.parts[2].data, std::string("\x89PNG\0\1", 6));
  EXPECT_FALSE(call.params.contains("parse_mode"));

  ASSERT_TRUE(t->SendAttachment(ctx, "42", {"file", path, ""}).ok());
  call = fake_.Calls("sendDocument").back();
  ASSERT_EQ(call.parts.size(), 2u);
  EXPECT_EQ(call.parts[1].name, "document");

  EXPECT_EQ(t->SendAttachment(ctx, "", {"file", path, ""}).error().message(), "telegram: chatID required");
  EXPECT_EQ(t->SendAttachment(ctx, "42", {"file", "", ""}).error().message(), "telegram: attachment path required");
  auto missing = t->SendAttachment(ctx, "42", {"file", inbox_ + "/nope.txt", ""});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "telegram sendDocument: open attachment: open " + inbox_ + "/nope.txt: no such file or directory");
}

TEST_F(TelegramTest, ReactionsTypingAndDelete) {
  auto t = Make();
  auto ctx = base::Background();
  ASSERT_FALSE(t->AddReaction(ctx, "42", "9", "👍"));
  ASSERT_FALSE(t->RemoveReaction(ctx, "42", "9", "👍"));
  auto calls = fake_.Calls("setMessageReaction");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].params["reaction"], Json::parse(R"([{"type":"emoji","emoji":"👍"}])"));
  EXPECT_EQ(calls[0].params["message_id"], 9);
  EXPECT_EQ(calls[1].params["reaction"], Json::array());
  EXPECT_EQ(t->AddReaction(ctx, "42", "", "👍").message(),
            "telegram reaction: bad message id \"\": strconv.ParseInt: parsing \"\": invalid syntax");

  ASSERT_FALSE(t->ShowTyping(ctx, "42"));
  EXPECT_EQ(fake_.Calls("sendChatAction").back().params["action"], "typing");
  fake_.FailNext("sendChatAction", 429, "Too Many Requests: retry after 3");
  EXPECT_EQ(t->ShowTyping(ctx, "42").message(),
            "telegram typing: telegram sendChatAction: api error 429: Too Many Requests: retry after 3");
  ASSERT_FALSE(t->DeleteMessage(ctx, "42", "9"));
}

TEST_F(TelegramTest, RejectedTokenEndsStartWithoutRetry) {
  auto t = Make(Options{.BotToken = "999:REVOKED-secret"});
  Run(t);
  ASSERT_TRUE(WaitStartDone(10s));
  ASSERT_TRUE(start_err_);
  EXPECT_EQ(start_err_.message(), "telegram getMe: api error 401: Unauthorized");
  EXPECT_EQ(start_err_.message().find("REVOKED"), std::string::npos);
  EXPECT_EQ(fake_.Calls("getMe").size(), 1u);
  EXPECT_TRUE(fake_.Calls("getUpdates").empty());
}

TEST_F(TelegramTest, ServerErrorsAreRetried) {
  fake_.FailNextRaw("getMe", 502, "<html>Bad Gateway</html>");
  fake_.FailNextRaw("getUpdates", 502, "<html>Bad Gateway</html>");
  fake_.PushUpdate(PrivateText(1, 61, "after the outage"));
  Run(Make());
  ASSERT_TRUE(recorder_.WaitFor(1, 20s));
  EXPECT_EQ(recorder_.Messages()[0].Text, "after the outage");
  EXPECT_EQ(fake_.Calls("getMe").size(), 2u);
  EXPECT_FALSE(WaitStartDone(0ms));
}

TEST_F(TelegramTest, LeavingTheLoopConfirmsHandledUpdates) {
  // The host cancels while the batch is being handled; the rest of the batch
  // is neither delivered nor confirmed.
  recorder_.SetHook([&](const transport::InboundMessage& m) {
    if (m.Text == "second") cancel_();
  });
  fake_.PushUpdate(PrivateText(1, 71, "first"));
  int64_t second = fake_.PushUpdate(PrivateText(1, 72, "second"));
  fake_.PushUpdate(PrivateText(1, 73, "third"));
  Run(Make());
  ASSERT_TRUE(WaitStartDone(10s));
  EXPECT_TRUE(start_err_.Is(base::Canceled()));
  EXPECT_EQ(recorder_.Messages().size(), 2u);
  auto polls = fake_.Calls("getUpdates");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[1].params["offset"], second + 1);
  EXPECT_EQ(polls[1].params["timeout"], 0);
  EXPECT_EQ(fake_.confirmed_offset(), second + 1);
  EXPECT_EQ(fake_.pending_updates(), 1u);

  // A rebuilt transport starts at offset 0 and sees only the third message.
  runner_.join();
  t_->Stop();
  Recorder next;
  auto t2 = Make();
  auto [ctx2, cancel2] = base::WithCancel(base::Background());
  std::thread run2([&, ctx2 = ctx2] { (void)t2->Start(ctx2, &next); });
  ASSERT_TRUE(next.WaitFor(1));
  EXPECT_EQ(next.Messages()[0].Text, "third");
  cancel2();
  run2.join();
}

TEST_F(TelegramTest, CancellationEndsALongPollPromptly) {
  Run(Make());
  ASSERT_TRUE(fake_.WaitForPollWaiting());
  auto start = base::Clock::now();
  cancel_();
  ASSERT_TRUE(WaitStartDone(10s));
  EXPECT_LT(base::Clock::now() - start, 2s);  // the fake would hold the poll for a minute
  EXPECT_TRUE(start_err_.Is(base::Canceled())) << start_err_.message();
  // Nothing was handled, so there is nothing to confirm.
  EXPECT_EQ(fake_.Calls("getUpdates").size(), 1u);
}

TEST_F(TelegramTest, StopEndsStartAndForbidsAnotherStart) {
  auto t = Make();
  Run(t);
  ASSERT_TRUE(fake_.WaitForPollWaiting());
  ASSERT_FALSE(t->Stop());
  ASSERT_TRUE(WaitStartDone(10s));
  EXPECT_TRUE(start_err_.Is(base::Canceled()));
  ASSERT_FALSE(t->Stop());  // again: harmless
  Recorder r;
  EXPECT_EQ(t->Start(base::Background(), &r).message(), "telegram: Start called after Stop");
}

TEST_F(TelegramTest, NoErrorTextCarriesTheToken) {
  // A server that is gone: transport-level failures.
  FakeTelegram gone;
  ASSERT_FALSE(gone.Start());
  std::string url = gone.base_url();
  gone.Stop();
  auto t = Transport::New(Options{.BotToken = fake_.token(), .BaseURL = url});
  ASSERT_TRUE(t.ok());
  transport::OutboundMessage msg{.Text = "x"};
  auto sent = (*t)->SendMessage(base::Background(), "1", msg);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message().rfind("telegram send: telegram sendMessage: http POST 127.0.0.1:", 0), 0u)
      << sent.error().message();
  EXPECT_EQ(sent.error().message().find(fake_.token()), std::string::npos);
  EXPECT_EQ(sent.error().message().find("AAtest"), std::string::npos);

  // An answer that is not JSON.
  fake_.FailNextRaw("sendChatAction", 502, "<html>bad gateway</html>");
  base::Error e = Make()->ShowTyping(base::Background(), "1");
  EXPECT_EQ(e.message(), "telegram typing: telegram sendChatAction: decode: invalid JSON in HTTP 502 response");
}

}  // namespace
}  // namespace parleyd::telegram
