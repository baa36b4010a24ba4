// The Slack transport against the local fake Slack (Web API and Socket Mode).
#include "parleyd/transport/slack/slack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_slack/fake_slack.h"

namespace parleyd::slack {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class Recorder : public transport::MessageHandler {
 public:
  base::Error HandleInbound(const base::Ctx&, transport::InboundMessage msg) override {
    std::lock_guard<std::mutex> lock(mu_);
    got_.push_back(std::move(msg));
    cv_.notify_all();
    return fail_next_ ? std::exchange(fail_next_, base::Error()) : base::Error();
  }
  bool WaitFor(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return got_.size() >= n; });
  }
  std::vector<transport::InboundMessage> Got() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }
  void FailNext(base::Error e) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_next_ = std::move(e);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<transport::InboundMessage> got_;
  base::Error fail_next_;
};

Json DM(const std::string& ts, const std::string& text, const std::string& user = "U1") {
  return Json{{"type", "message"}, {"channel", "D1"}, {"channel_type", "im"}, {"user", user},
              {"text", text},      {"ts", ts},        {"event_ts", ts}};
}

class SlackTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fake_.Start());
    char tmpl[] = "/tmp/slack_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    StopTransport();
    fake_.Stop();
    fs::remove_all(dir_);
  }

  Options Opts() {
    Options o;
    o.BotToken = fake_.bot_token();
    o.AppToken = fake_.app_token();
    o.APIBaseURL = fake_.api_url();
    o.InboxDir = dir_ + "/inbox";
    o.AllowAll = true;  // every sender, unless a test sets lists or pairing
    o.Backoff = ws::BackoffOptions{.initial = 5ms, .max = 20ms};
    o.Sleep = [this](const base::Ctx&, base::Clock::duration d) {
      std::lock_guard<std::mutex> lock(log_mu_);
      sleeps_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
      return base::Error();
    };
    o.Log.fn = [this](const std::string& level, const std::string& msg, const Json& fields) {
      std::lock_guard<std::mutex> lock(log_mu_);
      logs_.push_back(level + " " + msg + " " + fields.dump());
    };
    return o;
  }

  void StartTransport(Options o) {
    auto t = Transport::New(std::move(o));
    ASSERT_TRUE(t.ok()) << t.error().message();
    tr_ = *t;
    runner_ = std::thread([this] { start_err_ = tr_->Start(base::Background(), &rec_); });
    ASSERT_TRUE(fake_.WaitConnections(1));
  }
  void StopTransport() {
    if (!tr_) return;
    (void)tr_->Stop();
    if (runner_.joinable()) runner_.join();
  }
  std::vector<std::string> Logs() {
    std::lock_guard<std::mutex> lock(log_mu_);
    return logs_;
  }

  fake_slack::FakeSlack fake_;
  std::string dir_;
  Recorder rec_;
  std::shared_ptr<Transport> tr_;
  std::thread runner_;
  base::Error start_err_;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
  std::vector<std::chrono::seconds> sleeps_;
};

TEST(SlackNewTest, TokenFormatsAreCheckedBotTokenFirst) {
  struct Case {
    std::string bot, app, want;
  };
  const Case cases[] = {
      {"xapp-1-a", "xoxb-1-b", R"(slack transport: BotToken must start with "xoxb-")"},
      {"xoxb", "xapp-1", R"(slack transport: BotToken must start with "xoxb-")"},
      {"xoxb-1", "xoxb-2", R"(slack transport: AppToken must start with "xapp-")"},
      {"xoxb-1", "", R"(slack transport: AppToken must start with "xapp-")"},
      {"xoxb-1", "xapp-1", ""},
  };
  for (const auto& c : cases) {
    auto t = Transport::New(Options{.BotToken = c.bot, .AppToken = c.app});
    EXPECT_EQ(t.ok() ? "" : t.error().message(), c.want) << c.bot << " " << c.app;
  }
}

TEST_F(SlackTransportTest, DirectMessagesMentionsAndFilesReachTheHandler) {
  StartTransport(Opts());
  const std::string file_url = fake_.AddFile("shot.png", "PNGDATA");
  Json share = DM("1.0002", "  look  ");
  share["subtype"] = "file_share";
  share["files"] = Json::array({Json{{"id", "F1"}, {"name", "shot.png"}, {"mimetype", "image/png"},
                                     {"url_private_download", file_url}},
                                Json{{"id", "F2"}, {"name", "gone.txt"}, {"url_private_download", ""}},
                                // Not Slack's host nor the API's: the bot token is not sent there.
                                Json{{"id", "F3"}, {"name", "x.txt"}, {"url_private_download", "http://127.0.0.2:9/x.txt"}},
                                Json{{"id", "F4"}, {"name", "y.txt"}, {"url_private_download", file_url + ".missing"}}});
  const std::string first = fake_.PushEvent(DM("1.0001", " hello ", "U1"));
  fake_.PushEvent(share);
  Json ignored = DM("1.0003", "edited");
  ignored["subtype"] = "message_changed";
  fake_.PushEvent(ignored);
  Json bot = DM("1.0004", "from a bot");
  bot["bot_id"] = "B9";
  fake_.PushEvent(bot);
  fake_.PushEvent(DM("1.0005", "myself", fake_.bot_user_id()));
  Json in_channel = DM("1.0006", "not a DM");
  in_channel["channel_type"] = "channel";
  fake_.PushEvent(in_channel);
  fake_.PushEvent(Json{{"type", "app_mention"}, {"channel", "C1"}, {"user", "U2"},
                       {"text", "<@" + fake_.bot_user_id() + "|parley> do it"}, {"ts", "1.0007"},
                       {"thread_ts", "1.0000"}});
  fake_.PushEvent(Json{{"type", "app_mention"}, {"channel", "D1"}, {"user", "U2"}, {"text", "<@x> dm"}, {"ts", "1.0008"}});
  const std::string last = fake_.PushEvent(DM("1.0009", "last"));

  ASSERT_TRUE(rec_.WaitFor(4));
  ASSERT_TRUE(fake_.WaitAcked(first));
  ASSERT_TRUE(fake_.WaitAcked(last));
  auto got = rec_.Got();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Platform, "slack");
  EXPECT_EQ(got[0].ChatID, "D1");
  EXPECT_EQ(got[0].UserID, "U1");
  EXPECT_EQ(got[0].MessageID, "1.0001");
  EXPECT_EQ(got[0].Text, "hello");
  EXPECT_EQ(got[1].Text, "look");
  ASSERT_EQ(got[1].Attachments.size(), 1u);
  const auto& a = got[1].Attachments[0];
  EXPECT_EQ(a.Kind, "image");
  EXPECT_EQ(a.MimeType, "image/png");
  EXPECT_EQ(a.Name, "1.0002-shot.png");
  std::ifstream f(a.URL);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "PNGDATA");
  EXPECT_EQ(got[2].Text, "do it");
  EXPECT_EQ(got[2].ChatID, "C1");
  EXPECT_EQ(got[2].ReplyToID, "1.0000");
  EXPECT_EQ(got[3].Text, "last");
  EXPECT_EQ(fake_.unauthorized_downloads(), 0);
  bool refused_logged = false;
  for (const auto& l : Logs()) refused_logged |= l.find("refusing to send the bot token to") != std::string::npos;
  EXPECT_TRUE(refused_logged) << ::testing::PrintToString(Logs());
  // Every envelope was acknowledged, the ignored ones included.
  EXPECT_EQ(fake_.Acks().size(), 9u);
}

TEST_F(SlackTransportTest, AllowlistsAndTheMissingInboxNotice) {
  Options o = Opts();
  o.AllowedUserIDs = {"U1", ""};
  o.AllowedChannelIDs = {"D1", "C1"};
  o.InboxDir = "";
  StartTransport(std::move(o));
  const std::string url = fake_.AddFile("a.txt", "x");
  Json file = Json::array({Json{{"name", "a.txt"}, {"url_private_download", url}}});
  fake_.PushEvent(DM("2.1", "other user", "U2"));
  Json other_channel = DM("2.2", "other channel");
  other_channel["channel"] = "D9";
  fake_.PushEvent(other_channel);
  // Only the mention and a file: the notice, nothing forwarded.
  fake_.PushEvent(Json{{"type", "app_mention"}, {"channel", "C1"}, {"user", "U1"},
                       {"text", "<@" + fake_.bot_user_id() + ">"}, {"ts", "2.3"}, {"files", file}});
  // Text besides: forwarded without the file and without a notice.
  fake_.PushEvent(Json{{"type", "app_mention"}, {"channel", "C1"}, {"user", "U1"},
                       {"text", "<@" + fake_.bot_user_id() + "> read it"}, {"ts", "2.4"}, {"files", file}});
  ASSERT_TRUE(rec_.WaitFor(1));
  ASSERT_TRUE(fake_.WaitForCalls("chat.postMessage", 1));
  auto got = rec_.Got();
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Text, "read it");
  EXPECT_TRUE(got[0].Attachments.empty());
  auto posts = fake_.Calls("chat.postMessage");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].params["channel"], "C1");
  EXPECT_EQ(posts[0].params["text"], kNoInboxNotice);
  EXPECT_EQ(fake_.downloads(), 0);
  for (const auto& l : Logs()) EXPECT_THAT(l, Not(HasSubstr("allowlists are empty")));
}

// Without allowAll or lists: a stranger's direct message gets one pairing
// code, a stranger's channel mention is ignored; approved, both get through.
TEST_F(SlackTransportTest, StrangersPairInDirectMessages) {
  auto store = std::make_shared<pairing::Store>(dir_ + "/pairing.json");
  Options o = Opts();
  o.AllowAll = false;
  o.Pairing = std::make_shared<pairing::Gate>(store, nullptr);
  StartTransport(std::move(o));
  fake_.PushEvent(DM("4.1", "stranger", "U9"));
  ASSERT_TRUE(fake_.WaitForCalls("chat.postMessage", 1));
  // Another stranger's mention in a channel: no code, nothing delivered
  // (events are handled in order, so it is behind us once the later ones
  // arrive).
  fake_.PushEvent(Json{{"type", "app_mention"}, {"channel", "C1"}, {"user", "U8"},
                       {"text", "<@" + fake_.bot_user_id() + "> in a channel"}, {"ts", "4.3"}});
  auto snap = store->List();
  ASSERT_EQ(snap->pending.size(), 1u);
  const std::string code = snap->pending[0].code;
  ASSERT_TRUE(store->Approve(code).ok());
  fake_.PushEvent(Json{{"type", "app_mention"}, {"channel", "C1"}, {"user", "U9"},
                       {"text", "<@" + fake_.bot_user_id() + "> approved"}, {"ts", "4.4"}});
  fake_.PushEvent(DM("4.5", "approved dm", "U9"));
  ASSERT_TRUE(rec_.WaitFor(2));
  auto got = rec_.Got();
  EXPECT_EQ(got[0].Text, "approved");
  EXPECT_EQ(got[1].Text, "approved dm");
  auto posts = fake_.Calls("chat.postMessage");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].params["channel"], "D1");
  EXPECT_THAT(posts[0].params["text"].get<std::string>(), HasSubstr("parleyd pairing approve " + code));
}

TEST_F(SlackTransportTest, ButtonPressesCarryTheValueAndActionID) {
  StartTransport(Opts());
  Json press = {{"type", "block_actions"},
                {"callback_id", "cb"},
                {"user", {{"id", "U1"}}},
                {"channel", {{"id", "D1"}}},
                {"message", {{"ts", "3.1"}}},
                {"actions", Json::array({Json{{"action_id", "orlix_btn_0_0"}, {"value", "/stop tok"}}, nullptr,
                                         Json{{"action_id", ""}, {"value", "second"}},
                                         Json{{"action_id", "x"}, {"value", "third"}}})}};
  rec_.FailNext(base::Error());
  fake_.PushInteractive(press);
  ASSERT_TRUE(rec_.WaitFor(3));
  auto got = rec_.Got();
  EXPECT_EQ(got[0].Text, "/stop tok");
  EXPECT_EQ(got[0].ActionID, "orlix_btn_0_0");
  EXPECT_EQ(got[0].MessageID, "3.1");
  EXPECT_EQ(got[0].ChatID, "D1");
  EXPECT_EQ(got[0].UserID, "U1");
  EXPECT_EQ(got[1].ActionID, "cb");
  EXPECT_EQ(got[1].Text, "second");
  // A failing handler stops the remaining actions of that press.
  rec_.FailNext(base::Error::New("queue full"));
  fake_.PushInteractive(press);
  fake_.PushEvent(DM("3.2", "marker"));
  ASSERT_TRUE(rec_.WaitFor(5));
  got = rec_.Got();
  EXPECT_EQ(got[3].Text, "/stop tok");
  EXPECT_EQ(got[4].Text, "marker");
}

TEST_F(SlackTransportTest, ReconnectsWithoutLosingOrDoublingMessages) {
  StartTransport(Opts());
  fake_.PushEvent(DM("4.1", "one"));
  fake_.PushDisconnect("refresh_requested");
  fake_.PushEvent(DM("4.2", "two"));
  fake_.PushDrop();
  fake_.PushEvent(DM("4.3", "three"));
  // Sent, then the socket drops before the ack is read: Slack sends it
  // again on the next connection, and it is handled once.
  const std::string dropped = fake_.PushEventThenDrop(DM("4.4", "four"));
  fake_.PushDisconnect("warning");
  fake_.PushEvent(DM("4.5", "five"));
  fake_.PushDisconnect("refresh_requested");
  fake_.PushEvent(DM("4.6", "six"));
  ASSERT_TRUE(rec_.WaitFor(6)) << ::testing::PrintToString(Logs());
  ASSERT_TRUE(fake_.WaitAcked(dropped));
  fake_.PushEvent(DM("4.7", "seven"));
  ASSERT_TRUE(rec_.WaitFor(7));
  std::vector<std::string> texts;
  for (const auto& m : rec_.Got()) texts.push_back(m.Text);
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three", "four", "five", "six", "seven"}));
  EXPECT_GE(fake_.connections(), 6u);
  EXPECT_GE(fake_.envelopes_sent(), 8u);  // "four" went out twice
  bool reconnect_logged = false;
  for (const auto& l : Logs()) {
    if (l.rfind("info slack socket reconnecting", 0) == 0 && l.find("\"attempt\":") != std::string::npos &&
        l.find("\"wait\":") != std::string::npos) {
      reconnect_logged = true;
    }
  }
  EXPECT_TRUE(reconnect_logged) << ::testing::PrintToString(Logs());
  StopTransport();
  EXPECT_FALSE(start_err_) << start_err_.message();
  for (const auto& l : Logs()) {
    EXPECT_THAT(l, Not(HasSubstr(fake_.bot_token())));
    EXPECT_THAT(l, Not(HasSubstr(fake_.app_token())));
  }
}

TEST_F(SlackTransportTest, OutboundCallsRenderEscapeAndReportErrors) {
  StartTransport(Opts());
  const base::Ctx ctx = base::Background();
  transport::OutboundMessage m;
  m.Text = "**hi** <!channel> [doc](https://x.io)";
  m.ReplyToID = "9.0";
  m.Buttons = {{{"停止", "/stop abc"}}};
  auto ts = tr_->SendMessage(ctx, "D1", m);
  ASSERT_TRUE(ts.ok()) << ts.error().message();
  EXPECT_EQ(fake_.MessageText("D1", *ts), "*hi* &lt;!channel&gt; <https://x.io|doc>");
  Json blocks = fake_.MessageBlocks("D1", *ts);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1]["elements"][0]["value"], "/stop abc");
  EXPECT_EQ(fake_.Calls("chat.postMessage")[0].params["thread_ts"], "9.0");

  // The final edit drops the buttons.
  m.Text = "done";
  m.Buttons.clear();
  ASSERT_FALSE(tr_->EditMessage(ctx, "D1", *ts, m));
  EXPECT_EQ(fake_.MessageText("D1", *ts), "done");
  EXPECT_TRUE(fake_.MessageBlocks("D1", *ts).empty());
  EXPECT_EQ(tr_->EditMessage(ctx, "D1", "0.0", m).message(), "slack edit: message_not_found");

  // Reactions: idempotent, and only the table's emoji.
  EXPECT_FALSE(tr_->AddReaction(ctx, "D1", *ts, "👀"));
  EXPECT_FALSE(tr_->AddReaction(ctx, "D1", *ts, "👀"));
  EXPECT_EQ(fake_.Reactions("D1", *ts), std::set<std::string>{"eyes"});
  EXPECT_FALSE(tr_->RemoveReaction(ctx, "D1", *ts, "👀"));
  EXPECT_FALSE(tr_->RemoveReaction(ctx, "D1", *ts, "👀"));
  size_t calls = fake_.Calls().size();
  EXPECT_EQ(tr_->AddReaction(ctx, "D1", *ts, "\u2764").message(), "slack reaction add: unsupported emoji \"❤\"");
  EXPECT_EQ(tr_->RemoveReaction(ctx, "D1", *ts, "🙂").message(),
            "slack reaction remove: unsupported emoji \"🙂\"");
  EXPECT_EQ(fake_.Calls().size(), calls);
  fake_.FailNext("reactions.add", "channel_not_found");
  EXPECT_EQ(tr_->AddReaction(ctx, "D1", *ts, "✅").message(), "slack reaction add: channel_not_found");

  // ok:false and 429.
  fake_.FailNext("chat.postMessage", "not_in_channel");
  auto refused = tr_->SendMessage(ctx, "C9", m);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "slack send: not_in_channel");
  ASSERT_NE(refused.error().As<APIError>(), nullptr);
  fake_.RateLimitNext("chat.postMessage", 2, 2);
  ASSERT_TRUE(tr_->SendMessage(ctx, "D1", m).ok());
  {
    std::lock_guard<std::mutex> lock(log_mu_);
    EXPECT_EQ(sleeps_, (std::vector<std::chrono::seconds>{2s, 2s}));
  }
  fake_.RateLimitNext("chat.update", 1, 10);
  base::Error limited = tr_->EditMessage(ctx, "D1", *ts, m);
  EXPECT_EQ(limited.message(), "slack edit: slack chat.update: rate limited, retry after 1s");
  EXPECT_NE(limited.As<RateLimited>(), nullptr);

  EXPECT_FALSE(tr_->DeleteMessage(ctx, "D1", *ts));
  EXPECT_EQ(fake_.MessageText("D1", *ts), "");
  EXPECT_FALSE(tr_->ShowTyping(ctx, "D1"));
  EXPECT_FALSE(tr_->EndStream(ctx, "D1", "1"));
}

// Escaping can make a text of 40,000 characters five times longer: it goes
// out as several messages, cut after escaping, and edits follow it.
TEST_F(SlackTransportTest, TextsTooLongAfterEscapingGoOutAsSeveralMessages) {
  StartTransport(Opts());
  const base::Ctx ctx = base::Background();
  auto shown = [&](const std::vector<std::string>& ts) {
    std::string all;
    for (const auto& t : ts) all += fake_slack::FakeSlack::Shown(fake_.MessageText("D1", t));
    return all;
  };
  std::string text;
  while (text.size() < 39990) text += "R&D <x> ";  // 8 bytes, 18 once escaped
  transport::OutboundMessage m;
  m.Text = text;
  m.ReplyToID = "7.0";
  m.Buttons = {{{"Stop", "/stop 1"}}};
  auto ts = tr_->SendMessage(ctx, "D1", m);
  ASSERT_TRUE(ts.ok()) << ts.error().message();
  auto posted = fake_.Posted("D1");
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(*ts, posted[0]) << "the first message stands for the whole text";
  EXPECT_EQ(shown(posted), text);
  for (const auto& c : fake_.Calls("chat.postMessage")) EXPECT_EQ(c.params["thread_ts"], "7.0");
  EXPECT_TRUE(fake_.MessageBlocks("D1", posted[0]).is_null());
  EXPECT_EQ(fake_.MessageBlocks("D1", posted[2]).back()["type"], "actions") << "buttons at the end";
  EXPECT_TRUE(fake_.Pings().empty());

  // Longer: a fourth message is added; shorter: the unneeded ones go.
  m.Text = text + text.substr(0, 30000);
  ASSERT_FALSE(tr_->EditMessage(ctx, "D1", *ts, m));
  posted = fake_.Posted("D1");
  ASSERT_EQ(posted.size(), 4u);
  EXPECT_EQ(shown(posted), m.Text);
  m.Text = "short & sweet";
  m.Buttons.clear();
  ASSERT_FALSE(tr_->EditMessage(ctx, "D1", *ts, m));
  EXPECT_EQ(fake_.MessageText("D1", *ts), "short &amp; sweet");
  EXPECT_TRUE(fake_.MessageBlocks("D1", *ts).empty());
  for (size_t i = 1; i < posted.size(); i++) EXPECT_EQ(fake_.MessageText("D1", posted[i]), "") << "deleted";
  EXPECT_EQ(fake_.Calls("chat.delete").size(), 3u);
}

TEST_F(SlackTransportTest, AttachmentsUploadInThreeSteps) {
  StartTransport(Opts());
  const base::Ctx ctx = base::Background();
  const std::string path = dir_ + "/report.txt";
  std::ofstream(path) << "content";
  auto id = tr_->SendAttachment(ctx, "D1", {"file", path, "here it is, <!channel> & **all**"});
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto ups = fake_.Uploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(*id, ups[0].file_id);
  EXPECT_EQ(ups[0].filename, "report.txt");
  EXPECT_EQ(ups[0].data, "content");
  EXPECT_TRUE(ups[0].completed);
  EXPECT_EQ(ups[0].channel, "D1");
  // The caption is escaped and rendered as message text is.
  EXPECT_EQ(ups[0].initial_comment, "here it is, &lt;!channel&gt; &amp; *all*");
  EXPECT_TRUE(fake_.Pings().empty());

  std::ofstream(dir_ + "/empty");
  struct Case {
    std::string chat, path, want;
  };
  const Case cases[] = {
      {"", path, "slack upload: chatID required"},
      {"D1", "", "slack upload: attachment path required"},
      {"D1", dir_ + "/missing", "slack upload: stat " + dir_ + "/missing: no such file or directory"},
      {"D1", dir_ + "/empty", "slack upload: file is empty"},
  };
  for (const auto& c : cases) {
    auto r = tr_->SendAttachment(ctx, c.chat, {"file", c.path, ""});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
  fake_.FailNext("files.completeUploadExternal", "not_in_channel");
  auto r = tr_->SendAttachment(ctx, "C2", {"image", path, ""});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "slack upload: not_in_channel");
}

TEST_F(SlackTransportTest, SocketModeTurnedOffEndsStart) {
  StartTransport(Opts());
  fake_.DisableSocketMode();
  runner_.join();
  EXPECT_EQ(start_err_.message(),
            "slack socket: Socket Mode is turned off for this app (disconnect reason \"link_disabled\"); turn it on "
            "under Socket Mode in the app's settings, then restart the channel");
  EXPECT_EQ(fake_.refused_connections(), 0u);
}

TEST_F(SlackTransportTest, StartFailuresAndStop) {
  // A refused bot token ends Start before any socket.
  {
    Options o = Opts();
    o.BotToken = "xoxb-wrong-SECRET";
    auto t = Transport::New(o);
    ASSERT_TRUE(t.ok());
    base::Error e = (*t)->Start(base::Background(), &rec_);
    EXPECT_EQ(e.message(), "slack auth test: invalid_auth");
  }
  // A refused app token ends Start for good, without the token in the text.
  {
    Options o = Opts();
    o.AppToken = "xapp-wrong-SECRET";
    auto t = Transport::New(o);
    ASSERT_TRUE(t.ok());
    base::Error e = (*t)->Start(base::Background(), &rec_);
    EXPECT_EQ(e.message(), "slack socket: open connection: invalid_auth");
    EXPECT_THAT(e.message(), Not(HasSubstr("SECRET")));
  }
  // Stop ends a running Start promptly and returns no error; a cancelled
  // context ends it with its error.
  StartTransport(Opts());
  bool warned = false;
  for (const auto& l : Logs()) warned |= l.rfind("warn slack allowlists are empty", 0) == 0;
  EXPECT_TRUE(warned);
  StopTransport();
  EXPECT_FALSE(start_err_);
  EXPECT_EQ(tr_->Start(base::Background(), &rec_).message(), "slack: Start called after Stop");

  auto t = Transport::New(Opts());
  ASSERT_TRUE(t.ok());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error err;
  std::thread th([&, ctx = ctx] { err = (*t)->Start(ctx, &rec_); });
  ASSERT_TRUE(fake_.WaitConnections(2));
  cancel();
  th.join();
  EXPECT_EQ(err.message(), "context canceled");
}

}  // namespace
}  // namespace parleyd::slack
