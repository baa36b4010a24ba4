// The Discord transport against the fake Discord: inbound filtering and
// attachments, button presses, outbound messages, edits, files and
// reactions, and the opening procedure with its retries and final refusals.
#include "parleyd/transport/discord/discord.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "testing/fake_discord/fake_discord.h"

namespace parleyd::discord {
namespace {

using namespace std::chrono_literals;
using fake_discord::FakeDiscord;

class Recorder : public transport::MessageHandler {
 public:
  base::Error HandleInbound(const base::Ctx&, transport::InboundMessage msg) override {
    std::lock_guard<std::mutex> lock(mu_);
    got_.push_back(std::move(msg));
    cv_.notify_all();
    return base::Error();
  }
  bool Wait(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return got_.size() >= n; });
  }
  std::vector<transport::InboundMessage> Got() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    got_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<transport::InboundMessage> got_;
};

class DiscordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.SetHeartbeatInterval(500ms);
    ASSERT_FALSE(fake_.Start());
    inbox_ = std::filesystem::temp_directory_path() / ("discord-inbox-" + std::to_string(::getpid()));
    std::filesystem::remove_all(inbox_);
  }
  void TearDown() override {
    if (t_) (void)t_->Stop();
    if (runner_.joinable()) runner_.join();
    std::filesystem::remove_all(inbox_);
  }

  Options Opts() {
    Options o;
    o.BotToken = fake_.token();
    o.APIBaseURL = fake_.api_base();
    o.InboxDir = inbox_.string();
    o.AllowAll = true;  // every sender, unless a test sets lists or pairing
    o.Gateway.random = [] { return 0.5; };
    o.Log.fn = [this](const std::string& level, const std::string& msg, const Json&) {
      std::lock_guard<std::mutex> lock(log_mu_);
      logs_.push_back(level + ": " + msg);
    };
    return o;
  }

  // Starts the transport on a thread of its own; waits for READY.
  void Run(Options o) {
    auto t = Transport::New(std::move(o));
    ASSERT_TRUE(t.ok());
    t_ = *t;
    runner_ = std::thread([this] { start_err_ = t_->Start(base::Background(), &rec_); });
    ASSERT_TRUE(fake_.WaitReadyConnections(1));
    ASSERT_TRUE(fake_.WaitFor([&] { return !t_->BotUserID().empty(); }));
  }

  void Say(const Json& m) { fake_.Dispatch("MESSAGE_CREATE", m); }
  Json Mention(Json m, const std::string& id) {
    m["mentions"].push_back({{"id", id}, {"username", "x"}});
    return m;
  }

  FakeDiscord fake_;
  std::filesystem::path inbox_;
  std::shared_ptr<Transport> t_;
  std::thread runner_;
  base::Error start_err_;
  Recorder rec_;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
};

TEST_F(DiscordTest, InboundFilteringAndMentions) {
  Options o = Opts();
  o.AllowedGuildIDs = {"g1", ""};
  o.AllowedUserIDs = {"u1", "u2"};
  Run(o);
  const std::string bot = FakeDiscord::bot_id();
  Json bot_author = fake_.MakeMessage("x", "c1", bot, "me");
  bot_author["author"]["bot"] = true;
  Json hook = fake_.MakeMessage("h1", "c1", "u1", "from a webhook");
  hook["webhook_id"] = "w1";
  Say(fake_.MakeMessage("1", "c1", "u1", "guild without mention", "g1"));
  Say(Mention(fake_.MakeMessage("2", "c1", "u1", "<@" + bot + "> other guild", "g2"), bot));
  Say(Mention(fake_.MakeMessage("3", "c1", "u9", "<@" + bot + "> stranger", "g1"), bot));
  Say(bot_author);
  Say(hook);
  Say(fake_.MakeMessage("4", "d1", "u9", "stranger in DM"));
  Say(Mention(fake_.MakeMessage("5", "c1", "u1", "<@!" + bot + "> hello <@77>", "g1"), bot));
  Say(fake_.MakeMessage("6", "d1", "u2", "  direct  "));
  Json reply = fake_.MakeMessage("7", "d1", "u2", "a reply");
  reply["message_reference"] = {{"message_id", "5"}};
  Say(reply);
  ASSERT_TRUE(rec_.Wait(3));
  auto got = rec_.Got();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Text, "hello <@77>");
  EXPECT_EQ(got[0].Platform, "discord");
  EXPECT_EQ(got[0].ChatID, "c1");
  EXPECT_EQ(got[0].UserID, "u1");
  EXPECT_EQ(got[0].MessageID, "5");
  EXPECT_EQ(got[1].Text, "direct");
  EXPECT_EQ(got[2].ReplyToID, "5");
  std::lock_guard<std::mutex> lock(log_mu_);
  for (const auto& l : logs_) EXPECT_EQ(l.find("allowlists are empty"), std::string::npos);
}

// Without allowAll: a stranger's direct message gets one pairing code (even
// with a guild list, which never covers DMs), a stranger's guild mention is
// ignored, and the approved sender gets through in both.
TEST_F(DiscordTest, StrangersPairInDirectMessagesOnly) {
  auto store = std::make_shared<pairing::Store>(inbox_.string() + "-pairing.json");
  Options o = Opts();
  o.AllowAll = false;
  o.AllowedGuildIDs = {"g1"};
  o.Pairing = std::make_shared<pairing::Gate>(store, nullptr);
  Run(o);
  const std::string bot = FakeDiscord::bot_id();
  Say(fake_.MakeMessage("1", "d9", "u9", "stranger in DM"));
  Say(fake_.MakeMessage("2", "d9", "u9", "stranger again"));
  Say(Mention(fake_.MakeMessage("3", "c1", "u8", "<@" + bot + "> stranger in guild", "g2"), bot));
  // Members of a listed guild who mention the bot are admitted; this one also
  // shows the messages above were handled.
  Say(Mention(fake_.MakeMessage("3b", "c1", "u7", "<@" + bot + "> member of g1", "g1"), bot));
  ASSERT_TRUE(rec_.Wait(1));
  ASSERT_TRUE(fake_.WaitForCalls("POST", "/channels/d9/messages", 1));
  auto snap = store->List();
  ASSERT_EQ(snap->pending.size(), 1u);
  EXPECT_EQ(snap->pending[0].user_id, "u9");
  const std::string code = snap->pending[0].code;
  ASSERT_TRUE(store->Approve(code).ok());
  Say(Mention(fake_.MakeMessage("4", "c1", "u9", "<@" + bot + "> approved in a guild", "g1"), bot));
  Say(fake_.MakeMessage("5", "d9", "u9", "approved in DM"));
  ASSERT_TRUE(rec_.Wait(3));
  auto got = rec_.Got();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Text, "member of g1");
  EXPECT_EQ(got[1].Text, "approved in a guild");
  EXPECT_EQ(got[2].Text, "approved in DM");
  auto replies = fake_.Calls("POST", "/channels/d9/messages");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(replies[0].body["content"].get<std::string>().find("parleyd pairing approve " + code), std::string::npos);
  EXPECT_TRUE(fake_.Calls("POST", "/channels/c1/messages").empty());
  std::filesystem::remove(inbox_.string() + "-pairing.json");
}

TEST_F(DiscordTest, EmptyAllowlistsWarnOnce) {
  Run(Opts());
  std::lock_guard<std::mutex> lock(log_mu_);
  EXPECT_EQ(std::count_if(logs_.begin(), logs_.end(),
                          [](const std::string& l) { return l.find("warn: discord allowlists are empty") == 0; }),
            1);
}

TEST_F(DiscordTest, InboundAttachmentsAreStored) {
  Run(Opts());
  Json m = fake_.MakeMessage("55", "d1", "u1", "see files");
  m["attachments"] = Json::array(
      {{{"id", "a1"}, {"filename", "shot.png"}, {"content_type", "image/png"}, {"size", 4},
        {"url", fake_.ServeFile("shot.png", "\x89PNG")}},
       {{"id", "a2"}, {"filename", "notes.txt"}, {"size", 5}, {"url", fake_.ServeFile("notes.txt", "hello")}},
       {{"id", "a3"}, {"filename", "gone.bin"}, {"size", 1}, {"url", fake_.ServeFile("x", "") + "-missing"}}});
  Say(m);
  ASSERT_TRUE(rec_.Wait(1));
  auto got = rec_.Got()[0];
  EXPECT_EQ(got.Text, "see files");
  ASSERT_EQ(got.Attachments.size(), 2u) << "the missing file is skipped";
  EXPECT_EQ(got.Attachments[0].Kind, "image");
  EXPECT_EQ(got.Attachments[0].MimeType, "image/png");
  EXPECT_EQ(got.Attachments[0].Name, "55-shot.png");
  EXPECT_EQ(got.Attachments[1].Kind, "file");
  EXPECT_EQ(got.Attachments[1].MimeType, "text/plain");
  std::ifstream f(got.Attachments[1].URL);
  std::string body((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(body, "hello");
}

TEST_F(DiscordTest, AttachmentsWithoutInboxGetANotice) {
  Options o = Opts();
  o.InboxDir.clear();
  Run(o);
  Json m = fake_.MakeMessage("56", "d1", "u1", "text too");
  m["attachments"] = Json::array({{{"id", "a1"}, {"filename", "a.txt"}, {"url", fake_.ServeFile("a.txt", "a")}}});
  Say(m);
  ASSERT_TRUE(rec_.Wait(1));
  EXPECT_TRUE(rec_.Got()[0].Attachments.empty());
  ASSERT_TRUE(fake_.WaitForCalls("POST", "/channels/d1/messages", 1));
  EXPECT_EQ(fake_.Calls("POST", "/channels/d1/messages")[0].body["content"],
            "暂不支持接收文件：网关未配置收件目录，请仅发送文字。");
}

TEST_F(DiscordTest, ButtonPressesAreAcknowledgedAndDelivered) {
  Options o = Opts();
  o.AllowedUserIDs = {"u1"};
  Run(o);
  fake_.Dispatch("INTERACTION_CREATE", fake_.MakeButtonPress("i9", "c1", "u9", "m1", "/stop t", "g1"));
  fake_.Dispatch("INTERACTION_CREATE", fake_.MakeButtonPress("i1", "c1", "u1", "m1", "/stop t", "g1"));
  fake_.Dispatch("INTERACTION_CREATE", fake_.MakeButtonPress("i2", "d1", "u1", "m2", "again"));
  ASSERT_TRUE(rec_.Wait(2));
  auto got = rec_.Got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Text, "/stop t");
  EXPECT_EQ(got[0].ActionID, "i1");
  EXPECT_EQ(got[0].MessageID, "m1");
  EXPECT_EQ(got[0].UserID, "u1");
  EXPECT_EQ(got[1].ChatID, "d1");
  auto acks = fake_.Calls("POST", "/interactions/");
  ASSERT_EQ(acks.size(), 2u) << "the stranger's press is not acknowledged";
  EXPECT_EQ(acks[0].path, "/interactions/i1/interaction-token-i1/callback");
  EXPECT_EQ(acks[0].body, (Json{{"type", 6}}));
}

// A press is answered within Discord's three seconds while the message
// before it is still busy: its notice (a send held open by the fake) or its
// attachment download.
TEST_F(DiscordTest, PressIsAcknowledgedWhileAMessageIsStillBeingHandled) {
  for (bool with_inbox : {false, true}) {
    SCOPED_TRACE(with_inbox ? "download in flight" : "notice send in flight");
    Options o = Opts();
    if (!with_inbox) o.InboxDir.clear();
    Run(o);
    const std::string url = fake_.ServeFile("big.bin", "bytes");
    fake_.HoldRequests(with_inbox ? "GET" : "POST", with_inbox ? "/attachments/" : "/channels/d1/messages");
    Json m = fake_.MakeMessage("57", "d1", "u1", "");
    m["attachments"] = Json::array({{{"id", "a1"}, {"filename", "big.bin"}, {"url", url}}});
    Say(m);
    ASSERT_TRUE(fake_.WaitFor([&] { return fake_.held() == 1; }));
    const std::string id = with_inbox ? "i-dl" : "i-send";
    fake_.Dispatch("INTERACTION_CREATE", fake_.MakeButtonPress(id, "d1", "u1", "m1", "/stop t"));
    EXPECT_TRUE(fake_.WaitForCalls("POST", "/interactions/" + id + "/", 1, 2500ms));
    EXPECT_EQ(fake_.held(), 1) << "answered while the other request was still open";
    EXPECT_TRUE(rec_.Wait(1));
    fake_.ReleaseHeld();
    ASSERT_TRUE(rec_.Wait(with_inbox ? 2 : 1));
    (void)t_->Stop();
    runner_.join();
    t_.reset();
    rec_.Clear();
  }
}

TEST_F(DiscordTest, OutboundMessagesEditsFilesAndReactions) {
  Run(Opts());
  auto ctx = base::Background();
  transport::OutboundMessage m;
  m.Text = "@everyone look";
  m.Buttons = {{{"停止", "/stop 1"}}};
  auto id = t_->SendMessage(ctx, "c1", m);
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto sends = fake_.Calls("POST", "/channels/c1/messages");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].body["content"], "@everyone look");
  EXPECT_EQ(sends[0].body["allowed_mentions"], (Json{{"parse", Json::array()}}));
  EXPECT_EQ(sends[0].body["components"][0]["components"][0]["custom_id"], "/stop 1");
  EXPECT_FALSE(sends[0].body.contains("message_reference"));

  // A reply to a message that no longer exists still goes out.
  transport::OutboundMessage plain;
  plain.Text = "answer";
  plain.ReplyToID = "deleted-1";
  auto id2 = t_->SendMessage(ctx, "c1", plain);
  ASSERT_TRUE(id2.ok()) << id2.error().message();
  auto second = fake_.Calls("POST", "/channels/c1/messages")[1].body;
  EXPECT_FALSE(second.contains("components"));
  EXPECT_EQ(second["message_reference"],
            (Json{{"message_id", "deleted-1"}, {"channel_id", "c1"}, {"fail_if_not_exists", false}}));

  transport::OutboundMessage edit;
  edit.Text = "edited";
  ASSERT_FALSE(t_->EditMessage(ctx, "c1", *id, edit));
  auto edits = fake_.Calls("PATCH");
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].body["components"], Json::array());
  EXPECT_EQ(edits[0].body["allowed_mentions"], (Json{{"parse", Json::array()}}));
  EXPECT_EQ(fake_.Messages()[*id].content, "edited");
  base::Error missing = t_->EditMessage(ctx, "c1", "404404", edit);
  EXPECT_EQ(missing.message(), "discord edit: HTTP 404: Unknown Message (code 10008)");

  ASSERT_FALSE(t_->ShowTyping(ctx, "c1"));
  EXPECT_EQ(fake_.Calls("POST", "/channels/c1/typing").size(), 1u);

  std::filesystem::create_directories(inbox_);
  std::string path = (inbox_ / "report.txt").string();
  std::ofstream(path) << "contents";
  auto fid = t_->SendAttachment(ctx, "c1", transport::OutboundAttachment{"file", path, "the report"});
  ASSERT_TRUE(fid.ok()) << fid.error().message();
  auto up = fake_.Calls("POST", "/channels/c1/messages").back();
  ASSERT_EQ(up.files.size(), 1u);
  EXPECT_EQ(up.files[0].filename, "report.txt");
  EXPECT_EQ(up.files[0].data, "contents");
  EXPECT_EQ(up.body["content"], "the report");
  EXPECT_EQ(up.body["allowed_mentions"], (Json{{"parse", Json::array()}}));
  // A rate-limited upload is sent again with the whole file, read from disk
  // a second time.
  fake_.Script429("POST", "/channels/c1/messages", 0.01, false, 1);
  const size_t before = fake_.Calls("POST", "/channels/c1/messages").size();
  std::string big(3 << 20, 'x');
  big.back() = 'y';
  std::ofstream(path, std::ios::trunc | std::ios::binary) << big;
  auto retried = t_->SendAttachment(ctx, "c1", transport::OutboundAttachment{"file", path, ""});
  ASSERT_TRUE(retried.ok()) << retried.error().message();
  auto uploads = fake_.Calls("POST", "/channels/c1/messages");
  ASSERT_EQ(uploads.size(), before + 2) << "one refused attempt and one retry";
  ASSERT_EQ(uploads.back().files.size(), 1u);
  EXPECT_EQ(uploads.back().files[0].data, big);
  EXPECT_EQ(t_->SendAttachment(ctx, "c1", {"file", "", ""}).error().message(), "discord attachment: path required");
  EXPECT_EQ(t_->SendAttachment(ctx, "c1", {"file", path + ".none", ""}).error().message().rfind(
                "discord attachment open: ", 0),
            0u);

  ASSERT_FALSE(t_->AddReaction(ctx, "c1", "m7", "👀"));
  EXPECT_EQ(fake_.Reactions(), (std::set<std::string>{"c1/m7/👀"}));
  ASSERT_FALSE(t_->RemoveReaction(ctx, "c1", "m7", "👀"));
  EXPECT_TRUE(fake_.Reactions().empty());
  EXPECT_FALSE(t_->RemoveReaction(ctx, "c1", "m7", "✅")) << "removing an absent reaction succeeds";
}

TEST_F(DiscordTest, A429OnASendIsWaitedOut) {
  Run(Opts());
  fake_.Script429("POST", "/channels/c1/messages", 0.1, false, 1);
  transport::OutboundMessage m;
  m.Text = "persistent";
  auto id = t_->SendMessage(base::Background(), "c1", m);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(fake_.rate_limited(), 1);
  EXPECT_EQ(fake_.Messages()[*id].content, "persistent");
}

TEST_F(DiscordTest, StopEndsStartAndClosesWith1000) {
  Run(Opts());
  base::Error se = t_->Stop();
  EXPECT_FALSE(se) << se.message();
  runner_.join();
  EXPECT_FALSE(start_err_) << start_err_.message();
  ASSERT_TRUE(fake_.WaitClientCloses(1));
  EXPECT_EQ(fake_.client_closes().back().code, 1000);
  EXPECT_FALSE(t_->Stop());
}

TEST(DiscordOpenTest, NewRequiresAToken) {
  EXPECT_EQ(Transport::New(Options{}).error().message(), "discord transport: BotToken is required");
}

TEST(DiscordOpenTest, FinalRefusalsEndStartAtOnce) {
  struct Case {
    int code;
    std::string hint;
  };
  for (const Case& c : std::vector<Case>{{4004, "bot token rejected"}, {4014, "privileged intent"},
                                         {4011, "sharding"}}) {
    FakeDiscord fake;
    ASSERT_FALSE(fake.Start());
    fake.RefuseIdentify(c.code, "no");
    Options o;
    o.BotToken = fake.token();
    o.APIBaseURL = fake.api_base();
    o.ConnectInitialBackoff = 1ms;
    auto t = Transport::New(o);
    base::Error e = (*t)->Start(base::Background(), nullptr);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message().rfind("discord open: ", 0), 0u) << e.message();
    EXPECT_NE(e.message().find(c.hint), std::string::npos) << e.message();
    EXPECT_EQ(fake.identifies(), 1) << "not retried";
  }
}

TEST(DiscordOpenTest, TransientFailuresAreRetriedThenReported) {
  Options o;
  o.BotToken = "t";
  o.APIBaseURL = "http://127.0.0.1:1/api/v10";  // nothing listens
  o.ConnectInitialBackoff = 1ms;
  o.ConnectMaxBackoff = 4ms;
  std::vector<std::string> waits;
  o.Log.fn = [&](const std::string&, const std::string&, const Json& f) {
    if (f.contains("wait")) waits.push_back(f["wait"]);
  };
  auto t = Transport::New(o);
  base::Error e = (*t)->Start(base::Background(), nullptr);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("discord open: gave up after 6 attempts: ", 0), 0u) << e.message();
  EXPECT_EQ(waits, (std::vector<std::string>{"1ms", "2ms", "4ms", "4ms", "4ms"}));
}

TEST(DiscordOpenTest, StopEndsStartWhileRetrying) {
  Options o;
  o.BotToken = "t";
  o.APIBaseURL = "http://127.0.0.1:1/api/v10";
  o.ConnectInitialBackoff = 60s;
  auto t = Transport::New(o);
  std::atomic<bool> retrying{false};
  Options with_log = o;
  auto t2 = Transport::New([&] {
    Options x = o;
    x.Log.fn = [&](const std::string&, const std::string& msg, const Json&) {
      if (msg.find("retrying") != std::string::npos) retrying = true;
    };
    return x;
  }());
  base::Error e;
  std::thread runner([&] { e = (*t2)->Start(base::Background(), nullptr); });
  while (!retrying) std::this_thread::yield();
  EXPECT_FALSE((*t2)->Stop());
  runner.join();
  EXPECT_EQ(e.message().rfind("discord open: stopped while retrying (last dial error: ", 0), 0u) << e.message();
  // The context ending instead gives its own error.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 50ms);
  base::Error ce = (*t)->Start(ctx, nullptr);
  cancel();
  EXPECT_EQ(ce.message().rfind("discord open: context deadline exceeded (last dial error: ", 0), 0u) << ce.message();
}

}  // namespace
}  // namespace parleyd::discord
