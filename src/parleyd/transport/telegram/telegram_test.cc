// The outbound side of the Telegram transport (sends, edits, uploads,
// reactions) and its lifecycle, against the fake Bot API.
#include "parleyd/transport/telegram/telegram.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "testing/fake_telegram/transport_fixture.h"

namespace parleyd::telegram {
namespace {

using fake_telegram::FakeTelegram;
using fake_telegram::InboundRecorder;
using namespace std::chrono_literals;

class TelegramTest : public fake_telegram::TelegramTransportTest {};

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

TEST_F(TelegramTest, SendsHTMLWithReplyAndKeyboardAndFallsBackToPlainText) {
  auto t = Make(Options{.AllowAll = true});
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

  // A quote in a link URL is escaped; the markup is accepted as is.
  size_t before = fake_.Calls("sendMessage").size();
  msg.Text = "see [it](https://e.org/\"x)";
  id = t->SendMessage(ctx, "42", msg);
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto calls = fake_.Calls("sendMessage");
  ASSERT_EQ(calls.size(), before + 1);
  EXPECT_EQ(calls.back().params["text"], "see <a href=\"https://e.org/&quot;x\">it</a>");

  // Markup that Telegram refuses: the raw Markdown goes out once more.
  fake_.FailNext("sendMessage", 400, "Bad Request: can't parse entities: unsupported start tag");
  id = t->SendMessage(ctx, "42", msg);
  ASSERT_TRUE(id.ok()) << id.error().message();
  calls = fake_.Calls("sendMessage");
  ASSERT_EQ(calls.size(), before + 3);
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
  auto t = Make(Options{.AllowAll = true});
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
  fake_.FailNext("editMessageText", 400, "Bad Request: can't parse entities: unsupported start tag");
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
  auto t = Make(Options{.AllowAll = true});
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
  auto t = Make(Options{.AllowAll = true});
  auto ctx = base::Background();
  ASSERT_FALSE(t->AddReaction(ctx, "42", "9", "👍"));
  ASSERT_FALSE(t->RemoveReaction(ctx, "42", "9", "👍"));
  auto calls = fake_.Calls("setMessageReaction");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].params["reaction"], Json::parse(R"([{"type":"emoji","emoji":"👍"}])"));
  EXPECT_EQ(calls[0].params["message_id"], 9);
  EXPECT_EQ(calls[1].params["reaction"], Json::array());

  // The final status marks are not on the Bot API's reaction list: they go
  // out as the nearest ones that are; every other emoji is passed unchanged.
  const std::vector<std::pair<std::string, std::string>> mapped = {
      {"✅", "👍"}, {"❌", "👎"}, {"👀", "👀"}, {"🔥", "🔥"}};
  for (const auto& [given, sent] : mapped) {
    ASSERT_FALSE(t->AddReaction(ctx, "42", "9", given)) << given;
    EXPECT_EQ(fake_.Calls("setMessageReaction").back().params["reaction"],
              Json::array({Json{{"type", "emoji"}, {"emoji", sent}}}))
        << given;
  }
  EXPECT_EQ(t->AddReaction(ctx, "42", "", "👍").message(),
            "telegram reaction: bad message id \"\": strconv.ParseInt: parsing \"\": invalid syntax");

  ASSERT_FALSE(t->ShowTyping(ctx, "42"));
  EXPECT_EQ(fake_.Calls("sendChatAction").back().params["action"], "typing");
  fake_.FailNext("sendChatAction", 429, "Too Many Requests: retry after 3");
  EXPECT_EQ(t->ShowTyping(ctx, "42").message(),
            "telegram typing: telegram sendChatAction: api error 429: Too Many Requests: retry after 3");
  ASSERT_FALSE(t->DeleteMessage(ctx, "42", "9"));
}

TEST_F(TelegramTest, SendsHeldByASlowServerCompleteInOrderWhenReleased) {
  auto t = Make(Options{.AllowAll = true});
  fake_.HoldSends();
  base::Result<std::string> first = base::Error::New("not sent");
  std::thread sender([&] { first = t->SendMessage(base::Background(), "42", {.Text = "one"}); });
  ASSERT_TRUE(fake_.WaitForHeldSends(1));
  EXPECT_EQ(fake_.Calls("sendMessage").size(), 1u);  // recorded at once

  // A caller that gives up on a held send gets the cancellation.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<std::string> second = base::Error::New("not sent");
  std::thread gives_up([&, ctx = ctx] { second = t->SendMessage(ctx, "42", {.Text = "two"}); });
  ASSERT_TRUE(fake_.WaitForHeldSends(2));
  cancel();
  gives_up.join();
  EXPECT_TRUE(second.error().Is(base::Canceled())) << second.error().message();

  fake_.ReleaseSends(1);  // the oldest only
  sender.join();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(fake_.MessageText("42", std::stoll(*first)), "one");
  EXPECT_EQ(fake_.held_sends(), 1u);

  // Resumed: the rest is released and nothing is held any more.
  fake_.ResumeSends();
  EXPECT_FALSE(t->EditMessage(base::Background(), "42", *first, {.Text = "uno"}));
  EXPECT_EQ(fake_.MessageText("42", std::stoll(*first)), "uno");
}

TEST_F(TelegramTest, StopEndsStartAndForbidsAnotherStart) {
  auto t = Make(Options{.AllowAll = true});
  Run(t);
  ASSERT_TRUE(fake_.WaitForPollWaiting());
  ASSERT_FALSE(t->Stop());
  ASSERT_TRUE(WaitStartDone(10s));
  EXPECT_TRUE(start_err_.Is(base::Canceled()));
  ASSERT_FALSE(t->Stop());  // again: harmless
  InboundRecorder r;
  EXPECT_EQ(t->Start(base::Background(), &r).message(), "telegram: Start called after Stop");
}

// Start registers the command menu; when the Bot API refuses it, one warning
// is logged and messages are still received.
TEST_F(TelegramTest, StartRegistersTheCommandMenuAndGoesOnWhenRefused) {
  std::mutex mu;
  std::vector<std::string> logs;
  Options opts{.AllowAll = true};
  opts.Log.fn = [&](const std::string& level, const std::string& msg, const Json& fields) {
    std::lock_guard<std::mutex> l(mu);
    logs.push_back(level + " " + msg + " " + fields.dump());
  };
  // Polling begins once the menu call was answered: a delivered message
  // means the fake has taken the commands.
  Run(Make(opts));
  fake_.PushUpdate(fake_telegram::PrivateText(42, 1, "hello"));
  ASSERT_TRUE(recorder_.WaitFor(1));
  std::vector<std::string> words;
  for (const auto& c : fake_.commands()) words.push_back(c["command"]);
  EXPECT_EQ(words, (std::vector<std::string>{"new", "whoami", "help", "stop"}));
  StopRun();

  fake_.FailNext("setMyCommands", 400, "Bad Request: BOT_COMMAND_INVALID");
  Run(Make(opts));
  fake_.PushUpdate(fake_telegram::PrivateText(42, 2, "again"));
  ASSERT_TRUE(recorder_.WaitFor(2));
  EXPECT_EQ(recorder_.Recorded()[1].Text, "again");
  StopRun();
  std::lock_guard<std::mutex> l(mu);
  int warnings = 0;
  for (const auto& line : logs) {
    EXPECT_EQ(line.find(fake_.token()), std::string::npos) << line;
    if (line.rfind("warn telegram setMyCommands failed", 0) == 0) {
      warnings++;
      EXPECT_NE(line.find("BOT_COMMAND_INVALID"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(warnings, 1);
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
  base::Error e = Make(Options{.AllowAll = true})->ShowTyping(base::Background(), "1");
  EXPECT_EQ(e.message(), "telegram typing: telegram sendChatAction: decode: invalid JSON in HTTP 502 response");
}

}  // namespace
}  // namespace parleyd::telegram
