#include "parleyd/transport/wechat/wechat.h"

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "testing/fake_ilink/fake_ilink.h"

namespace parleyd::wechat {
namespace {

namespace fs = std::filesystem;
using Json = base::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- pure helpers ------------------------------------------------------------

ilink::MessageItem TextItem(const std::string& text) {
  ilink::MessageItem it;
  it.type = ilink::kItemText;
  it.text_item = ilink::TextItem{text};
  return it;
}

TEST(WechatTextTest, ExtractText) {
  auto quoting = [](std::optional<ilink::MessageItem> quoted, std::string title) {
    ilink::MessageItem it = TextItem("new");
    ilink::RefMessage ref;
    if (quoted) ref.message_item = std::make_shared<ilink::MessageItem>(*quoted);
    ref.title = std::move(title);
    it.ref_msg = ref;
    return it;
  };
  ilink::MessageItem image;
  image.type = ilink::kItemImage;
  image.image_item = ilink::ImageItem{};
  ilink::MessageItem voice;
  voice.type = ilink::kItemVoice;
  voice.voice_item = ilink::VoiceItem{};
  voice.voice_item->text = "spoken words";
  ilink::MessageItem mute_voice = voice;
  mute_voice.voice_item->text = "";
  struct Case {
    const char* name;
    std::vector<ilink::MessageItem> items;
    std::string want;
  };
  const Case cases[] = {
      {"plain", {TextItem("hello")}, "hello"},
      {"quote of text with title", {quoting(TextItem("Q"), "T")}, "[引用: T | Q]\nnew"},
      {"quote of text without title", {quoting(TextItem("Q"), "")}, "[引用: Q]\nnew"},
      {"quote of an image", {quoting(image, "T")}, "new"},
      {"quote with nothing to show", {quoting(std::nullopt, "")}, "new"},
      {"voice transcription", {voice}, "spoken words"},
      {"voice without transcription", {mute_voice}, ""},
      {"first text-bearing item wins", {image, TextItem(""), voice, TextItem("later")}, "spoken words"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ilink::WeixinMessage m;
    m.item_list = c.items;
    EXPECT_EQ(extractText(m), c.want);
  }
}

TEST(WechatTextTest, MessageIDsAndOutboundText) {
  ilink::WeixinMessage m;
  m.seq = 42;
  EXPECT_EQ(formatMessageID(m), "wx-seq-42");
  m.client_id = "c-1";
  EXPECT_EQ(formatMessageID(m), "c-1");
  m.message_id = 9007199254740993LL;
  EXPECT_EQ(formatMessageID(m), "wx-9007199254740993");

  transport::OutboundMessage out;
  out.Blocks = {{"text", "A", ""}, {"text", "", ""}, {"code", "B", "go"}};
  EXPECT_EQ(flattenOutbound(out), "A\n\nB");
  out.Text = "wins";
  EXPECT_EQ(flattenOutbound(out), "wins");
}

// ---- against the fake iLink server -------------------------------------------------

class Inbox : public transport::MessageHandler {
 public:
  base::Error HandleInbound(const base::Ctx&, transport::InboundMessage msg) override {
    std::lock_guard<std::mutex> l(mu_);
    msgs_.push_back(std::move(msg));
    cv_.notify_all();
    return {};
  }
  bool Wait(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return msgs_.size() >= n; });
  }
  std::vector<transport::InboundMessage> Get() {
    std::lock_guard<std::mutex> l(mu_);
    return msgs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<transport::InboundMessage> msgs_;
};

// Records each back-off wait and returns at once.
class RecordingTime : public base::TimeSource {
 public:
  base::Clock::time_point Now() override { return base::Clock::now(); }
  base::SysTime WallNow() override { return std::chrono::system_clock::now(); }
  base::Error Sleep(const base::Ctx& ctx, base::Clock::duration d) override {
    std::lock_guard<std::mutex> l(mu_);
    sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    return ctx->Err();
  }
  std::vector<std::chrono::milliseconds> Sleeps() {
    std::lock_guard<std::mutex> l(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

class WechatTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fake_.Start());
    fake_.SetUpdateHold(std::chrono::milliseconds(50));
    dir_ = fs::temp_directory_path() / ("wechat-tr-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "inbox");
    state_ = (dir_ / "wechat.json").string();
    State st;
    st.Credentials = {fake_.bot_token(), fake_.bot_id(), "", fake_.messaging_base_url()};
    ASSERT_FALSE(base::WriteFileAtomic(state_, EncodeState(st)));
  }
  void TearDown() override {
    StopRunning();
    fake_.Stop();
    fs::remove_all(dir_);
  }

  // Every sender is admitted (allowAll) unless a test passes its own options.
  static Options Open() {
    Options o;
    o.AllowAll = true;
    return o;
  }
  std::shared_ptr<Transport> Make(Options opts = Open()) {
    opts.StatePath = state_;
    opts.InboxDir = (dir_ / "inbox").string();
    opts.CDNBaseURL = fake_.cdn_base_url();
    if (opts.PollInitialBackoff.count() == 0) opts.PollInitialBackoff = std::chrono::milliseconds(10);
    auto t = Transport::New(std::move(opts));
    EXPECT_TRUE(t.ok()) << t.error().message();
    return t.ok() ? *t : nullptr;
  }
  void Run(std::shared_ptr<Transport> t) {
    tr_ = std::move(t);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    done_ = std::async(std::launch::async, [this, ctx = ctx] { return tr_->Start(ctx, &inbox_); });
  }
  void StopRunning() {
    if (cancel_) cancel_();
    if (done_.valid()) done_.wait();
  }
  static Json Text(const std::string& peer, int64_t id, const std::string& text, const std::string& ctx_token) {
    Json m = {{"from_user_id", peer},
              {"message_id", id},
              {"item_list", Json::array({{{"type", 1}, {"text_item", {{"text", text}}}}})}};
    if (!ctx_token.empty()) m["context_token"] = ctx_token;
    return m;
  }
  State OnDisk() {
    auto c = base::ReadFile(state_);
    if (!c.ok()) return State{};
    auto st = DecodeState(state_, *c);
    return st.ok() ? *st : State{};
  }
  std::string WriteFile(const std::string& name, const std::string& data) {
    const std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }

  fake_ilink::FakeILink fake_;
  fs::path dir_;
  std::string state_;
  Inbox inbox_;
  std::shared_ptr<Transport> tr_;
  base::CancelFunc cancel_;
  std::future<base::Error> done_;
};

TEST_F(WechatTransportTest, ConstructionNeedsAPathAndABoundAccount) {
  EXPECT_EQ(Transport::New(Options{}).error().message(), "wechat: Options.StatePath is required");
  Options o;
  o.StatePath = (dir_ / "none.json").string();
  EXPECT_TRUE(Transport::New(o).error().Is(ErrNoBoundAccount()));
  auto t = Make();  // ilink_user_id is empty in the fixture's file: still bound
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Name(), "wechat");
  const auto caps = t->Capabilities();
  EXPECT_TRUE(caps.SupportsFileUpload && caps.DeferUntilTurnEnd);
  EXPECT_FALSE(caps.SupportsMessageEdit || caps.SupportsButtons || caps.SupportsReactions);
  EXPECT_EQ(t->EditMessage(base::Background(), "p", "m", {}).message(), "wechat: edit not supported");
}

TEST_F(WechatTransportTest, ConversationKeepsContextTokensAndCursor) {
  Run(Make());
  fake_.PushMessage(Text("alice", 11, "hi", "ctx-a1"));
  ASSERT_TRUE(inbox_.Wait(1));
  auto got = inbox_.Get()[0];
  EXPECT_EQ(got.Platform, "wechat");
  EXPECT_EQ(got.ChatID, "alice");
  EXPECT_EQ(got.UserID, "alice");
  EXPECT_EQ(got.MessageID, "wx-11");
  EXPECT_EQ(got.Text, "hi");
  ASSERT_TRUE(fake_.WaitPolls(3));
  EXPECT_EQ(OnDisk().ContextTokens.at("alice"), "ctx-a1");
  EXPECT_FALSE(OnDisk().GetUpdatesBuf.empty());
  // Each poll sends the cursor the previous one returned.
  auto cursors = fake_.PollCursors();
  EXPECT_EQ(cursors[0], "");
  EXPECT_EQ(cursors[1], "cursor-1");

  transport::OutboundMessage reply;
  reply.Text = "hello alice";
  auto id = tr_->SendMessage(base::Background(), "alice", reply);
  ASSERT_TRUE(id.ok()) << id.error().message();
  ASSERT_TRUE(fake_.WaitSent(1));
  auto sent = fake_.Sent()[0];
  EXPECT_EQ(sent.to_user_id, "alice");
  EXPECT_EQ(sent.context_token, "ctx-a1");
  EXPECT_EQ(sent.client_id, *id);
  ASSERT_FALSE(tr_->ShowTyping(base::Background(), "alice"));
  ASSERT_TRUE(fake_.WaitTyping(1));
  EXPECT_EQ(fake_.Typing()[0].status, 1);

  EXPECT_EQ(tr_->SendMessage(base::Background(), "", reply).error().message(), "wechat: chatID required");
  EXPECT_EQ(tr_->SendMessage(base::Background(), "alice", {}).error().message(), "wechat: empty outbound message");

  // Stop ends the poll.
  ASSERT_FALSE(tr_->Stop());
  ASSERT_EQ(done_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(base::IsContextError(done_.get()));
}

TEST_F(WechatTransportTest, QuotaRefusesPastTheWindowAndReopensWhenThePeerWrites) {
  Options o = Open();
  o.QuotaPerWindow = 2;
  Run(Make(o));
  transport::OutboundMessage msg;
  msg.Text = "x";
  ASSERT_TRUE(tr_->SendMessage(base::Background(), "bob", msg).ok());
  // The attachment takes the last send of the window: its caption is skipped.
  const std::string file = WriteFile("notes.txt", "some notes");
  auto att = tr_->SendAttachment(base::Background(), "bob", {"file", file, "a caption"});
  ASSERT_TRUE(att.ok()) << att.error().message();
  auto refused = tr_->SendMessage(base::Background(), "bob", msg);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrQuotaExhausted()));
  EXPECT_THAT(refused.error().message(), HasSubstr("quota"));
  EXPECT_TRUE(tr_->SendAttachment(base::Background(), "bob", {"file", file, ""}).error().Is(ErrQuotaExhausted()));
  ASSERT_TRUE(fake_.WaitSent(2));
  EXPECT_EQ(fake_.Sent().size(), 2u);  // no caption, nothing past the limit

  fake_.PushMessage(Text("bob", 21, "I'm back", ""));
  ASSERT_TRUE(inbox_.Wait(1));
  EXPECT_EQ(tr_->quota().Remaining("bob"), 2);
  EXPECT_TRUE(tr_->SendMessage(base::Background(), "bob", msg).ok());
}

TEST_F(WechatTransportTest, MediaBothWaysThroughTheEncryptedCDN) {
  Run(Make());
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\x07');
  auto stored = fake_.PutEncrypted(png);
  const std::string doc = "report body";
  auto stored_doc = fake_.PutEncrypted(doc);
  Json msg = {{"from_user_id", "carol"},
              {"message_id", 31},
              {"item_list",
               Json::array({{{"type", 2},
                             {"image_item",
                              {{"media", {{"encrypt_query_param", stored.encrypted_param},
                                          {"aes_key", stored.aes_key_base64}}}}}},
                            {{"type", 4},
                             {"file_item",
                              {{"media", {{"encrypt_query_param", stored_doc.encrypted_param},
                                          {"aes_key", stored_doc.aes_key_hex}}},
                               {"file_name", "../q3.pdf"}}}},
                            {{"type", 4}, {"file_item", {{"file_name", "nomedia.txt"}}}}})}};
  fake_.PushMessage(msg);
  ASSERT_TRUE(inbox_.Wait(1));
  auto got = inbox_.Get()[0];
  EXPECT_EQ(got.Text, "");
  ASSERT_EQ(got.Attachments.size(), 2u);  // the file without media is left out
  EXPECT_EQ(got.Attachments[0].Kind, "image");
  EXPECT_EQ(got.Attachments[0].Name, "wx-31-img-0.png");
  EXPECT_EQ(got.Attachments[0].MimeType, "image/png");
  EXPECT_EQ(*base::ReadFile(got.Attachments[0].URL), png);
  EXPECT_EQ(got.Attachments[1].Kind, "file");
  EXPECT_EQ(got.Attachments[1].Name, "wx-31-q3.pdf");
  EXPECT_EQ(got.Attachments[1].MimeType, "application/pdf");
  EXPECT_EQ(*base::ReadFile(got.Attachments[1].URL), doc);
  EXPECT_EQ(fs::path(got.Attachments[1].URL).parent_path().parent_path(), dir_ / "inbox");

  const std::string out_png = WriteFile("chart.png", png);
  auto id = tr_->SendAttachment(base::Background(), "carol", {"image", out_png, ""});
  ASSERT_TRUE(id.ok()) << id.error().message();
  const std::string out_doc = WriteFile("summary.txt", doc);
  ASSERT_TRUE(tr_->SendAttachment(base::Background(), "carol", {"", out_doc, "see attached"}).ok());
  ASSERT_TRUE(fake_.WaitSent(3));
  auto uploads = fake_.Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(*fake_.DecryptUpload(uploads[0]), png);
  EXPECT_EQ(*fake_.DecryptUpload(uploads[1]), doc);
  auto sent = fake_.Sent();
  EXPECT_EQ(sent[0].msg["item_list"][0]["type"], 2);
  EXPECT_EQ(sent[1].msg["item_list"][0]["type"], 4);
  EXPECT_EQ(sent[1].msg["item_list"][0]["file_item"]["file_name"], "summary.txt");
  EXPECT_EQ(sent[2].msg["item_list"][0]["text_item"]["text"], "see attached");

  EXPECT_EQ(tr_->SendAttachment(base::Background(), "carol", {"video", out_doc, ""}).error().message(),
            "wechat: unsupported attachment kind \"video\"");
  EXPECT_EQ(tr_->SendAttachment(base::Background(), "carol", {"file", WriteFile("empty", ""), ""}).error().message(),
            "wechat: attachment is empty");
}

TEST_F(WechatTransportTest, PollFailuresBackOffAndResetAfterASuccess) {
  auto clock = std::make_shared<RecordingTime>();
  Options o = Open();
  o.Clock = clock;
  o.PollInitialBackoff = std::chrono::seconds(1);
  o.PollMaxBackoff = std::chrono::seconds(5);
  fake_.FailUpdates(500, 5);
  Run(Make(o));
  ASSERT_TRUE(fake_.WaitPolls(6));
  fake_.FailUpdates(502, 1);
  fake_.PushMessage(Text("dave", 1, "after", ""));  // a success between the failures
  ASSERT_TRUE(inbox_.Wait(1));
  ASSERT_TRUE(fake_.WaitPolls(9));
  using std::chrono::milliseconds;
  auto sleeps = clock->Sleeps();
  ASSERT_GE(sleeps.size(), 6u);
  EXPECT_THAT(std::vector<milliseconds>(sleeps.begin(), sleeps.begin() + 6),
              ElementsAre(milliseconds(1000), milliseconds(2000), milliseconds(4000), milliseconds(5000),
                          milliseconds(5000), milliseconds(1000)));
}

// Records the deadline of every getupdates call on its way to the fake.
class DeadlineDoer : public ilink::Doer {
 public:
  base::Result<httpx::Response> Do(const base::Ctx& ctx, const httpx::Request& req) const override {
    if (req.url.find("getupdates") != std::string::npos) {
      std::lock_guard<std::mutex> lock(mu_);
      deadlines_.push_back(req.timeout);
    }
    return inner_->Do(ctx, req);
  }
  std::vector<std::chrono::milliseconds> deadlines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return deadlines_;
  }

 private:
  std::shared_ptr<ilink::Doer> inner_ = ilink::NewHTTPDoer();
  mutable std::mutex mu_;
  mutable std::vector<std::chrono::milliseconds> deadlines_;
};

TEST_F(WechatTransportTest, ServerLongPollSuggestionsAreHeldWithinBounds) {
  auto doer = std::make_shared<DeadlineDoer>();
  Options o;
  o.Doer = doer;
  // Not positive: the defaults, never a retry without a pause.
  o.PollInitialBackoff = std::chrono::milliseconds(-5);
  o.PollMaxBackoff = std::chrono::milliseconds(-1);
  for (int64_t ms : {1, -30000, 999999999, 20000}) {
    fake_.PushRawUpdates(R"({"ret":0,"get_updates_buf":"c","longpolling_timeout_ms":)" + std::to_string(ms) + "}");
  }
  Run(Make(o));
  ASSERT_TRUE(fake_.WaitPolls(6));
  using std::chrono::milliseconds;
  auto d = doer->deadlines();
  ASSERT_GE(d.size(), 5u);
  EXPECT_THAT(std::vector<milliseconds>(d.begin(), d.begin() + 5),
              ElementsAre(milliseconds(35000), ilink::kMinLongPoll, milliseconds(35000), ilink::kMaxLongPoll,
                          milliseconds(20000)));

  // A failing poll waits the default first back-off (1 s) before the next.
  StopRunning();
  auto clock = std::make_shared<RecordingTime>();
  Options f;
  f.Clock = clock;
  f.PollInitialBackoff = std::chrono::milliseconds(-5);
  f.PollMaxBackoff = std::chrono::milliseconds(-1);
  fake_.FailUpdates(500, 2);
  const size_t polls = fake_.PollCursors().size();
  tr_.reset();
  Run(Make(f));
  ASSERT_TRUE(fake_.WaitPolls(polls + 3));
  auto sleeps = clock->Sleeps();
  ASSERT_GE(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0], milliseconds(1000));
  EXPECT_EQ(sleeps[1], milliseconds(2000));
}

TEST_F(WechatTransportTest, SessionTimeoutEndsStartAndStopIsFinal) {
  auto t = Make();
  Run(t);
  ASSERT_TRUE(fake_.WaitPolls(1));
  fake_.ExpireSession();
  ASSERT_EQ(done_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  base::Error err = done_.get();
  EXPECT_TRUE(ilink::IsBotSessionTimeout(err)) << err.message();

  ASSERT_FALSE(t->Stop());
  EXPECT_EQ(t->Start(base::Background(), &inbox_).message(), "wechat: Start called after Stop");
}

// A logout in the same process (the bind coordinator's Clear) while the
// transport still polls: nothing the transport receives afterwards may bring
// the cleared file back.
TEST_F(WechatTransportTest, RunningTransportCannotRestoreAClearedStateFile) {
  Run(Make());
  fake_.PushMessage(Text("erin", 1, "one", "ctx-1"));
  ASSERT_TRUE(inbox_.Wait(1));
  ASSERT_TRUE(fs::exists(state_));
  auto coordinator_side = stateStore::Open(state_);
  ASSERT_TRUE(coordinator_side.ok());
  ASSERT_FALSE((*coordinator_side)->Clear());
  fake_.PushMessage(Text("erin", 2, "two", "ctx-2"));
  ASSERT_TRUE(inbox_.Wait(2));
  const size_t polls = fake_.PollCursors().size();
  ASSERT_TRUE(fake_.WaitPolls(polls + 2));  // the batch's cursor would have been saved by now
  EXPECT_FALSE(fs::exists(state_));
}

}  // namespace
}  // namespace parleyd::wechat

namespace parleyd::wechat {
namespace {

// Media URLs a peer puts into a message are fetched only from the configured
// CDN's origin; a stored plain-http base URL off loopback is refused.
TEST_F(WechatTransportTest, MediaOnlyFromTheCDNAndBasesOverHTTPS) {
  Run(Make());
  Json m = Text("alice", 21, "look", "ctx-a");
  // Another port of the same machine: another origin than the CDN.
  m["item_list"].push_back({{"type", 2},
                            {"image_item", {{"url", fake_.api_base_url() + "/secret/metadata"}, {"aeskey", ""}}}});
  fake_.PushMessage(m);
  ASSERT_TRUE(inbox_.Wait(1));
  EXPECT_EQ(inbox_.Get()[0].Text, "look");
  EXPECT_TRUE(inbox_.Get()[0].Attachments.empty());
  for (const auto& r : fake_.Requests()) EXPECT_NE(r.path, "/secret/metadata");
  StopRunning();

  State st;
  st.Credentials = {fake_.bot_token(), fake_.bot_id(), "", "http://ilink.example"};
  const std::string plain_state = (dir_ / "plain.json").string();
  ASSERT_FALSE(base::WriteFileAtomic(plain_state, EncodeState(st)));
  auto plain = Transport::New(Options{.StatePath = plain_state});
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message(), "wechat: ilink: base_url \"http://ilink.example\" must use https");
}

}  // namespace
}  // namespace parleyd::wechat
