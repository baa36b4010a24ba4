// The Feishu transport against the local open-platform fake: inbound events
// over the long connection, cards and streaming, attachments, and the
// lifecycle of the connection.
#include "parleyd/transport/feishu/feishu.h"

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parleyd/transport/feishu/cards.h"
#include "testing/fake_feishu/fake_feishu.h"

namespace parleyd::feishu {
namespace {

namespace fs = std::filesystem;
using base::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class RecordingHandler : public transport::MessageHandler {
 public:
  base::Error HandleInbound(const base::Ctx&, transport::InboundMessage msg) override {
    std::lock_guard<std::mutex> lock(mu_);
    msgs_.push_back(std::move(msg));
    cv_.notify_all();
    return base::Error();
  }
  bool WaitFor(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return msgs_.size() >= n; });
  }
  std::vector<transport::InboundMessage> Msgs() {
    std::lock_guard<std::mutex> lock(mu_);
    return msgs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<transport::InboundMessage> msgs_;
};

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

class FeishuTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(platform_.Start());
    inbox_ = ::testing::TempDir() + "feishu-inbox-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(inbox_);
    tr_ = Make(inbox_);
  }
  void TearDown() override {
    StopRunning();
    fs::remove_all(inbox_);
  }
  std::shared_ptr<Transport> Make(const std::string& inbox) {
    Options o;
    o.AppID = platform_.app_id();
    o.AppSecret = platform_.app_secret();
    o.Domain = platform_.base_url();
    o.InboxDir = inbox;
    o.AllowAll = true;  // every sender
    auto t = Transport::New(o);
    EXPECT_TRUE(t.ok());
    return *t;
  }
  // Runs Start on a thread until StopRunning.
  void StartRunning() {
    runner_ = std::thread([this] { startErr_ = tr_->Start(base::Background(), &handler_); });
    ASSERT_TRUE(platform_.WaitConnections(1));
  }
  void StopRunning() {
    if (runner_.joinable()) {
      (void)tr_->Stop();
      runner_.join();
    }
  }
  void Push(const Json& event, fake_feishu::EventOptions opts = {}) {
    last_event_ = platform_.PushEvent("im.message.receive_v1", event, opts);
  }
  Json Msg(const std::string& type, const Json& content, const std::string& id = "om_1",
           const std::string& chat_type = "p2p", const std::string& open_id = "ou_user",
           const Json& mentions = Json::array()) {
    return fake_feishu::FakeFeishu::MessageEvent("oc_chat", chat_type, open_id, id, type, content, mentions);
  }
  // Interactive card messages sent so far.
  std::vector<fake_feishu::SentMessage> Sent(const std::string& msg_type = "") {
    std::vector<fake_feishu::SentMessage> out;
    for (auto& m : platform_.Messages()) {
      if (msg_type.empty() || m.msg_type == msg_type) out.push_back(m);
    }
    return out;
  }

  fake_feishu::FakeFeishu platform_;
  std::string inbox_;
  std::shared_ptr<Transport> tr_;
  RecordingHandler handler_;
  std::thread runner_;
  base::Error startErr_;
  std::string last_event_;
};

TEST_F(FeishuTransportTest, ConstructionAndCapabilities) {
  EXPECT_EQ(Transport::New(Options{}).error().message(), "feishu transport: AppID and AppSecret are required");
  Options o;
  o.AppID = "x";
  EXPECT_FALSE(Transport::New(o).ok());
  EXPECT_EQ(tr_->Name(), "feishu");
  auto c = tr_->Capabilities();
  EXPECT_TRUE(c.SupportsMessageEdit && c.SupportsCards && c.SupportsButtons && c.SupportsFileUpload &&
              c.SupportsThreads);
  EXPECT_FALSE(c.SupportsReactions || c.DeferUntilTurnEnd);
  EXPECT_EQ(c.MaxMessageLength, 30000);
  EXPECT_EQ(dynamic_cast<transport::Reactor*>(tr_.get()), nullptr);
  // Nothing was contacted.
  EXPECT_TRUE(platform_.Calls().empty());
  EXPECT_FALSE(tr_->ShowTyping(base::Background(), "oc"));
  EXPECT_FALSE(tr_->DeleteMessage(base::Background(), "oc", "om"));
}

TEST_F(FeishuTransportTest, InboundTextPostImageAndFile) {
  StartRunning();
  platform_.AddResource("om_img", "img_k", "image", kPNG);
  platform_.AddResource("om_post", "img_p", "image", "GIF89a....");
  platform_.AddResource("om_file", "file_k", "file", "%PDF-1.4");
  Push(Msg("text", Json{{"text", "@_user_1 hello"}}, "om_text", "p2p", "ou_user",
           Json::array({Json{{"key", "@_user_1"}, {"name", "Bot"}, {"id", {{"open_id", "ou_bot"}}}}})));
  Push(Msg("post",
           Json{{"title", "T"},
                {"content", Json::array({Json::array({Json{{"tag", "text"}, {"text", "see "}},
                                                      Json{{"tag", "a"}, {"text", "docs"}, {"href", "u"}},
                                                      Json{{"tag", "img"}, {"image_key", "img_p"}}})})}},
           "om_post"));
  Push(Msg("image", Json{{"image_key", "img_k"}}, "om_img"));
  Push(Msg("file", Json{{"file_key", "file_k"}, {"file_name", "../Report.PDF"}}, "om_file"));
  ASSERT_TRUE(handler_.WaitFor(4));
  std::map<std::string, transport::InboundMessage> by;
  for (auto& m : handler_.Msgs()) by[m.MessageID] = m;
  ASSERT_EQ(by.size(), 4u);
  EXPECT_EQ(by["om_text"].Text, "hello");
  EXPECT_EQ(by["om_text"].Platform, "feishu");
  EXPECT_EQ(by["om_text"].ChatID, "oc_chat");
  EXPECT_EQ(by["om_text"].UserID, "ou_user");
  EXPECT_TRUE(by["om_text"].Attachments.empty());
  EXPECT_EQ(by["om_post"].Text, "T\nsee docs(u)");
  ASSERT_EQ(by["om_post"].Attachments.size(), 1u);
  EXPECT_EQ(by["om_post"].Attachments[0].Name, "om_post-img-0.gif");
  ASSERT_EQ(by["om_img"].Attachments.size(), 1u);
  const auto& img = by["om_img"].Attachments[0];
  EXPECT_EQ(img.Kind, "image");
  EXPECT_EQ(img.Name, "om_img-img-0.png");
  EXPECT_EQ(img.MimeType, "image/png");
  EXPECT_EQ(fs::path(img.URL).parent_path().parent_path(), fs::path(inbox_));
  std::ifstream f(img.URL, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), kPNG);
  EXPECT_EQ(by["om_img"].Text, "");
  ASSERT_EQ(by["om_file"].Attachments.size(), 1u);
  EXPECT_EQ(by["om_file"].Attachments[0].Name, "om_file-Report.PDF");
  EXPECT_EQ(by["om_file"].Attachments[0].Kind, "file");
  EXPECT_EQ(by["om_file"].Attachments[0].MimeType, "application/pdf");
  auto res = platform_.Calls("resource");
  ASSERT_EQ(res.size(), 3u);
  EXPECT_TRUE(Sent().empty());  // no reply of the transport's own
}

TEST_F(FeishuTransportTest, DroppedAndRefusedMessages) {
  StartRunning();
  Push(Msg("text", Json{{"text", "in a group"}}, "om_g", "group"));
  Push(Msg("text", Json{{"text", "nobody"}}, "om_n", "p2p", ""));
  Push(Msg("text", Json{{"text", "@_user_1"}}, "om_m", "p2p", "ou_user",
           Json::array({Json{{"key", "@_user_1"}, {"name", "Bot"}}})));
  Push(Msg("image", Json{{"image_key", "missing"}}, "om_missing"));
  Push(Msg("audio", Json{{"file_key", "a"}}, "om_audio"));
  platform_.PushEvent("im.chat.access_event.bot_p2p_chat_entered_v1", Json{{"chat_id", "oc_chat"}});
  platform_.PushEvent("im.message.message_read_v1", Json{{"message_id_list", Json::array({"om_1"})}});
  Push(Msg("text", Json{{"text", "last"}}, "om_last"));
  ASSERT_TRUE(handler_.WaitFor(1));
  ASSERT_TRUE(platform_.WaitAcked(last_event_));
  auto msgs = handler_.Msgs();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].MessageID, "om_last");
  // Only the audio message got an answer: the unsupported-type card.
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].receive_id, "oc_chat");
  EXPECT_EQ(sent[0].receive_id_type, "chat_id");
  EXPECT_EQ(sent[0].msg_type, "interactive");
  EXPECT_EQ(sent[0].content, staticMarkdownCard(kUnsupportedTypeReply));
}

// Without allowAll: the app's registering user (the owner) is admitted, a
// stranger gets one code card and is admitted once approved.
TEST_F(FeishuTransportTest, OwnerPassesAndStrangersPair) {
  auto store = std::make_shared<pairing::Store>(inbox_ + "-pairing.json");
  Options o;
  o.AppID = platform_.app_id();
  o.AppSecret = platform_.app_secret();
  o.Domain = platform_.base_url();
  o.InboxDir = inbox_;
  o.OwnerOpenID = "ou_owner";
  o.Pairing = std::make_shared<pairing::Gate>(store, nullptr);
  auto t = Transport::New(o);
  ASSERT_TRUE(t.ok());
  tr_ = *t;
  StartRunning();
  Push(Msg("text", Json{{"text", "from a stranger"}}, "om_s1"));
  ASSERT_TRUE(platform_.WaitAcked(last_event_));
  Push(Msg("text", Json{{"text", "again"}}, "om_s2"));
  ASSERT_TRUE(platform_.WaitAcked(last_event_));
  Push(Msg("text", Json{{"text", "owner here"}}, "om_o1", "p2p", "ou_owner"));
  ASSERT_TRUE(handler_.WaitFor(1));
  ASSERT_TRUE(platform_.WaitAcked(last_event_));
  auto snap = store->List();
  ASSERT_EQ(snap->pending.size(), 1u);
  const std::string code = snap->pending[0].code;
  auto sent = Sent("interactive");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0].content, HasSubstr("parleyd pairing approve " + code));
  ASSERT_TRUE(store->Approve(code).ok());
  Push(Msg("text", Json{{"text", "approved"}}, "om_s3"));
  ASSERT_TRUE(handler_.WaitFor(2));
  auto msgs = handler_.Msgs();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].Text, "owner here");
  EXPECT_EQ(msgs[1].Text, "approved");
  fs::remove(inbox_ + "-pairing.json");
}

TEST_F(FeishuTransportTest, ImageWithoutInboxAndResourceCap) {
  auto no_inbox = Make("");
  tr_ = no_inbox;
  StartRunning();
  platform_.AddResource("om_x", "k", "image", kPNG);
  Push(Msg("post", Json{{"content", Json::array({Json::array({Json{{"tag", "img"}, {"image_key", "k"}}})})}}, "om_x"));
  ASSERT_TRUE(platform_.WaitAcked(last_event_));
  EXPECT_TRUE(handler_.Msgs().empty());
  EXPECT_EQ(platform_.resource_downloads(), 0);
}

TEST_F(FeishuTransportTest, ResourceOfExactlyTheCapIsStoredOneMoreIsNot) {
  StartRunning();
  platform_.AddResource("om_big", "ok", "file", std::string(kMaxResourceBytes, 'a'));
  platform_.AddResource("om_big2", "no", "file", std::string(kMaxResourceBytes + 1, 'b'));
  Push(Msg("file", Json{{"file_key", "ok"}, {"file_name", "big.bin"}}, "om_big"));
  Push(Msg("file", Json{{"file_key", "no"}, {"file_name", "big2.bin"}}, "om_big2"));
  Push(Msg("text", Json{{"text", "after"}}, "om_after"));
  // 100 MiB through a local socket: slow on a loaded machine, so a long wait.
  ASSERT_TRUE(handler_.WaitFor(2, 120s));
  ASSERT_TRUE(platform_.WaitAcked(last_event_, 120s));
  auto msgs = handler_.Msgs();
  ASSERT_EQ(msgs.size(), 2u);
  for (const auto& m : msgs) {
    if (m.MessageID == "om_big") {
      ASSERT_EQ(m.Attachments.size(), 1u);
      EXPECT_EQ(fs::file_size(m.Attachments[0].URL), static_cast<uintmax_t>(kMaxResourceBytes));
    } else {
      EXPECT_EQ(m.MessageID, "om_after");
    }
  }
}

TEST_F(FeishuTransportTest, StreamingCardUpdatesInPlaceWithIncreasingSequences) {
  transport::OutboundMessage m;
  m.Streaming = true;
  m.Text = "";
  auto id = tr_->SendMessage(base::Background(), "oc_chat", m);
  ASSERT_TRUE(id.ok()) << id.error().message();
  std::vector<std::string> routes;
  for (const auto& c : platform_.Calls()) {
    if (c.route != "token") routes.push_back(c.route);
  }
  EXPECT_THAT(routes, ElementsAre("card.create", "card.settings", "send"));
  auto create = platform_.Calls("card.create")[0];
  EXPECT_EQ(create.body["type"], "card_json");
  EXPECT_EQ(create.body["data"], streamingCard(""));
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].message_id, *id);
  const std::string card_id = Json::parse(sent[0].content)["data"]["card_id"];
  m.Text = "Hello";
  ASSERT_FALSE(tr_->EditMessage(base::Background(), "oc_chat", *id, m));
  m.Text = "Hello world";
  ASSERT_FALSE(tr_->EditMessage(base::Background(), "oc_chat", *id, m));
  ASSERT_FALSE(tr_->EndStream(base::Background(), "oc_chat", *id));
  ASSERT_FALSE(tr_->EndStream(base::Background(), "oc_chat", *id));  // nothing left: success
  auto card = platform_.GetCard(card_id);
  ASSERT_TRUE(card);
  EXPECT_THAT(card->sequences, ElementsAre(1, 2, 3, 4));
  EXPECT_EQ(card->elements["streaming_text"], "Hello world");
  EXPECT_FALSE(card->streaming);
  EXPECT_THAT(card->settings, ElementsAre(R"({"config":{"streaming_mode":true}})",
                                          R"({"config":{"streaming_mode":false}})"));
  // The stream is gone: another edit fails.
  EXPECT_EQ(tr_->EditMessage(base::Background(), "oc_chat", *id, m).message(),
            "feishu edit: no streaming card for message " + *id);
}

TEST_F(FeishuTransportTest, StaticCardsAndEditsOfThem) {
  transport::OutboundMessage m;
  m.Text = "**done**";
  m.Buttons = {{{"停止", "/stop x"}}};
  auto id = tr_->SendMessage(base::Background(), "oc_chat", m);
  ASSERT_TRUE(id.ok());
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].content, staticMarkdownCard("**done**"));
  EXPECT_EQ(tr_->EditMessage(base::Background(), "oc_chat", *id, m).message(),
            "feishu edit: no streaming card for message " + *id);
  EXPECT_TRUE(platform_.Calls("card.create").empty());
}

TEST_F(FeishuTransportTest, PlatformRefusalsCarryMessageAndCode) {
  transport::OutboundMessage m;
  m.Text = "x";
  platform_.FailNext("send", 230002, "Bot/User can NOT be out of the chat.");
  EXPECT_EQ(tr_->SendMessage(base::Background(), "oc_chat", m).error().message(),
            "feishu send: Bot/User can NOT be out of the chat. (230002)");
  m.Streaming = true;
  platform_.FailNext("card.create", 200830, "card invalid");
  EXPECT_EQ(tr_->SendMessage(base::Background(), "oc_chat", m).error().message(),
            "feishu cardkit create: card invalid (200830)");
  platform_.FailNext("card.settings", 300309, "streaming off");
  EXPECT_EQ(tr_->SendMessage(base::Background(), "oc_chat", m).error().message(),
            "feishu cardkit settings(enable): streaming off (300309)");
  platform_.FailNext("send", 230001, "bad content");
  EXPECT_EQ(tr_->SendMessage(base::Background(), "oc_chat", m).error().message(),
            "feishu send (cardkit): bad content (230001)");
  EXPECT_EQ(tr_->streams().size(), 0u);
  auto id = tr_->SendMessage(base::Background(), "oc_chat", m);
  ASSERT_TRUE(id.ok());
  platform_.FailNext("card.content", 300317, "sequence too small");
  EXPECT_EQ(tr_->EditMessage(base::Background(), "oc_chat", *id, m).message(),
            "feishu cardkit content: sequence too small (300317)");
  EXPECT_TRUE(tr_->streams().contains(*id));  // kept after a failed edit
  platform_.FailNext("card.settings", 1, "boom");
  EXPECT_EQ(tr_->EndStream(base::Background(), "oc_chat", *id).message(), "feishu cardkit settings: boom (1)");
  EXPECT_FALSE(tr_->streams().contains(*id));  // gone whatever the outcome
}

// Text that grows a lot when encoded (quotes and line feeds are escaped,
// twice inside a card message), with CJK characters of three bytes.
std::string bulkyText(size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; i++) out += "行" + std::to_string(i) + " say \"hi\"\n";
  return out;
}

TEST_F(FeishuTransportTest, OversizeCardsAreSplitNeverRefused) {
  // A static card message: several cards, in order, each under the limit.
  const std::string big = bulkyText(29000);
  transport::OutboundMessage m;
  m.Text = big;
  auto id = tr_->SendMessage(base::Background(), "oc_chat", m);
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto msgs = platform_.Messages();
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(*id, msgs[0].message_id);
  std::string joined;
  for (const auto& msg : msgs) {
    auto card = base::ParseJSON(msg.content);
    ASSERT_TRUE(card.ok());
    joined += (*card)["body"]["elements"][0]["content"].get<std::string>();
  }
  EXPECT_EQ(joined, big);
  for (const auto& c : platform_.Calls("send")) EXPECT_LE(base::EncodeJSON(c.body).size(), kMaxCardRequestBytes);

  // A stream whose text outgrows its card goes on in further cards; each full
  // one stops streaming, EndStream ends the last.
  m.Streaming = true;
  m.Text = "start";
  auto sid = tr_->SendMessage(base::Background(), "oc_chat", m);
  ASSERT_TRUE(sid.ok());
  const std::string long_text = bulkyText(70000);
  for (size_t n : {size_t(20000), size_t(45000), long_text.size()}) {
    m.Text = long_text.substr(0, n);
    ASSERT_FALSE(tr_->EditMessage(base::Background(), "oc_chat", *sid, m));
  }
  ASSERT_FALSE(tr_->EndStream(base::Background(), "oc_chat", *sid));
  std::vector<std::string> card_ids;
  for (const auto& msg : platform_.Messages()) {
    auto ref = base::ParseJSON(msg.content);
    if (ref.ok() && ref->contains("data")) card_ids.push_back((*ref)["data"]["card_id"]);
  }
  ASSERT_GE(card_ids.size(), 3u);
  std::string streamed;
  for (const auto& cid : card_ids) {
    auto card = platform_.GetCard(cid);
    ASSERT_TRUE(card);
    streamed += card->elements["streaming_text"];
    EXPECT_FALSE(card->streaming) << cid;
  }
  EXPECT_EQ(streamed, long_text);
  EXPECT_EQ(tr_->streams().size(), 0u);
  // Nothing was refused on the way.
  for (const auto& c : platform_.Calls("card.content")) {
    EXPECT_LE(base::EncodeJSON(c.body).size(), kMaxCardRequestBytes);
  }
}

TEST_F(FeishuTransportTest, TheOldestOf257StreamsIsEvicted) {
  transport::OutboundMessage m;
  m.Streaming = true;
  std::vector<std::string> ids;
  for (int i = 0; i < 257; i++) {
    auto id = tr_->SendMessage(base::Background(), "oc_chat", m);
    ASSERT_TRUE(id.ok());
    ids.push_back(*id);
  }
  m.Text = "late";
  EXPECT_EQ(tr_->EditMessage(base::Background(), "oc_chat", ids[0], m).message(),
            "feishu edit: no streaming card for message " + ids[0]);
  EXPECT_FALSE(tr_->EditMessage(base::Background(), "oc_chat", ids[1], m));
  EXPECT_FALSE(tr_->EditMessage(base::Background(), "oc_chat", ids[256], m));
  EXPECT_EQ(tr_->streams().size(), 256u);
}

TEST_F(FeishuTransportTest, Attachments) {
  const std::string dir = inbox_ + "-out";
  fs::create_directories(dir);
  std::ofstream(dir + "/shot.png", std::ios::binary) << kPNG;
  std::ofstream(dir + "/Report.PDF") << "%PDF";
  std::ofstream(dir + "/archive.tar.gz") << "gz";
  auto id = tr_->SendAttachment(base::Background(), "oc_chat", {"image", dir + "/shot.png", "a caption"});
  ASSERT_TRUE(id.ok()) << id.error().message();
  id = tr_->SendAttachment(base::Background(), "oc_chat", {"", dir + "/Report.PDF", ""});
  ASSERT_TRUE(id.ok());
  // An image the platform refuses goes out as a file.
  platform_.FailNext("image.upload", 234011, "image invalid");
  id = tr_->SendAttachment(base::Background(), "oc_chat", {"image", dir + "/archive.tar.gz", ""});
  ASSERT_TRUE(id.ok());
  auto ups = platform_.Uploads();
  ASSERT_EQ(ups.size(), 3u);
  EXPECT_EQ(ups[0].kind, "image");
  EXPECT_EQ(ups[0].type, "message");
  EXPECT_EQ(ups[0].data, kPNG);
  EXPECT_EQ(ups[1].kind, "file");
  EXPECT_EQ(ups[1].type, "pdf");
  EXPECT_EQ(ups[1].name, "Report.PDF");
  EXPECT_EQ(ups[2].type, "stream");
  std::vector<std::string> types;
  for (const auto& s : Sent()) types.push_back(s.msg_type);
  EXPECT_THAT(types, ElementsAre("image", "interactive", "file", "file"));
  EXPECT_EQ(Sent()[0].content, R"({"image_key":")" + ups[0].key + R"("})");
  EXPECT_EQ(Sent()[1].content, staticMarkdownCard("a caption"));

  struct Bad {
    std::string chat;
    transport::OutboundAttachment att;
    std::string err;
  } bad[] = {
      {"", {"file", dir + "/Report.PDF", ""}, "feishu: chatID required"},
      {"oc", {"file", "", ""}, "feishu: attachment path required"},
      {"oc", {"audio", dir + "/Report.PDF", ""}, "feishu: unsupported attachment kind \"audio\""},
  };
  for (const auto& b : bad) EXPECT_EQ(tr_->SendAttachment(base::Background(), b.chat, b.att).error().message(), b.err);
  auto missing = tr_->SendAttachment(base::Background(), "oc", {"file", dir + "/nope", ""});
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("feishu: open file: "));
  fs::remove_all(dir);
}

TEST_F(FeishuTransportTest, EveryWayOutOfStartClosesTheConnection) {
  // Stop.
  StartRunning();
  ASSERT_TRUE(platform_.WaitOpenConnections(1));
  StopRunning();
  EXPECT_FALSE(startErr_);
  EXPECT_TRUE(platform_.WaitOpenConnections(0));
  // A Start after Stop returns at once without connecting.
  EXPECT_FALSE(tr_->Start(base::Background(), &handler_));
  EXPECT_EQ(platform_.connections(), 1u);

  // The context.
  auto t2 = Make(inbox_);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error err;
  std::thread run([&, ctx = ctx] { err = t2->Start(ctx, &handler_); });
  ASSERT_TRUE(platform_.WaitConnections(2));
  cancel();
  run.join();
  EXPECT_TRUE(err.Is(base::Canceled())) << err.message();
  EXPECT_TRUE(platform_.WaitOpenConnections(0));
  // The old transport takes no event any more; a new one gets it once.
  auto t3 = Make(inbox_);
  RecordingHandler h3;
  std::thread run3([&] { (void)t3->Start(base::Background(), &h3); });
  ASSERT_TRUE(platform_.WaitConnections(3));
  Push(Msg("text", Json{{"text", "after rebuild"}}, "om_r"));
  ASSERT_TRUE(h3.WaitFor(1));
  EXPECT_TRUE(handler_.Msgs().empty());
  (void)t3->Stop();
  run3.join();

  // A refusal of the platform.
  Options o;
  o.AppID = platform_.app_id();
  o.AppSecret = "wrong";
  o.Domain = platform_.base_url();
  auto bad = Transport::New(o);
  ASSERT_TRUE(bad.ok());
  base::Error refused = (*bad)->Start(base::Background(), &handler_);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(platform_.WaitOpenConnections(0));
}

}  // namespace
}  // namespace parleyd::feishu
