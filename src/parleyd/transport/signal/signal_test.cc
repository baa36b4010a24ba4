#include "parleyd/transport/signal/signal.h"

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parleyd/transport/signal/rpc.h"
#include "testing/fake_signal/fake_signal.h"
#include "testing/fake_telegram/http_server.h"

namespace parleyd::signalcli {
namespace {

using ::testing::HasSubstr;
using base::Json;
namespace fs = std::filesystem;

const std::string kAccount = "+15550000000";
const std::string kFakeCLI = std::string(PARLEY_BIN_DIR) + "/fake-signal-cli";

// Collects inbound messages.
class Inbox : public transport::MessageHandler {
 public:
  base::Error HandleInbound(const base::Ctx&, transport::InboundMessage msg) override {
    std::lock_guard<std::mutex> lock(mu_);
    msgs_.push_back(std::move(msg));
    cv_.notify_all();
    return base::Error();
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return msgs_.size() >= n; });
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

Json Direct(int64_t ts, const std::string& from, const std::string& text) {
  return Json{{"sourceNumber", from}, {"sourceUuid", "uuid-" + from}, {"timestamp", ts},
              {"dataMessage", {{"timestamp", ts}, {"message", text}}}};
}

class SignalTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "signal-tr-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_ + "/attachments");
    fs::create_directories(dir_ + "/inbox");
    ASSERT_FALSE(fake_.Start());
  }
  void TearDown() override {
    StopRunning();
    fake_.Stop();
    fs::remove_all(dir_);
  }
  std::shared_ptr<Transport> Make(std::vector<std::string> allowed = {}) {
    Options o;
    o.Endpoint = fake_.base_url() + "//";
    o.Account = kAccount;
    o.AllowedNumbers = std::move(allowed);
    o.AllowAll = true;  // with an empty list: every sender
    o.InboxDir = dir_ + "/inbox";
    o.AttachmentsDir = dir_ + "/attachments";
    o.ReconnectInitial = std::chrono::milliseconds(20);
    o.ReconnectMax = std::chrono::milliseconds(80);
    auto t = Transport::New(std::move(o));
    EXPECT_TRUE(t.ok());
    return *t;
  }
  void Run(std::shared_ptr<Transport> t) {
    tr_ = t;
    runner_ = std::thread([this, t] { start_err_ = t->Start(base::Background(), &inbox_); });
  }
  void StopRunning() {
    if (tr_) (void)tr_->Stop();
    if (runner_.joinable()) runner_.join();
  }

  std::string dir_;
  fake_signal::FakeSignalDaemon fake_{{kAccount, "", nullptr}};
  Inbox inbox_;
  std::shared_ptr<Transport> tr_;
  std::thread runner_;
  base::Error start_err_;
};

TEST(SignalOptionsTest, ConstructorChecksInOrder) {
  Options none;
  EXPECT_EQ(Transport::New(none).error().message(), "signal: Options.Endpoint is required");
  Options both;
  both.Endpoint = "http://x";
  both.Managed = ManagedOptions{};
  EXPECT_EQ(Transport::New(both).error().message(), "signal: Options.Endpoint must be empty in managed mode");
  Options no_account;
  no_account.Endpoint = "http://x";
  EXPECT_EQ(Transport::New(no_account).error().message(), "signal: Options.Account is required");
  Options managed;
  managed.Managed = ManagedOptions{{"", "/cfg", ""}, nullptr};
  managed.Account = "+1";
  auto t = Transport::New(managed);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)->options().AttachmentsDir, "/cfg/attachments");
  EXPECT_EQ((*t)->Name(), "signal");
  auto caps = (*t)->Capabilities();
  EXPECT_FALSE(caps.SupportsMessageEdit);
  EXPECT_TRUE(caps.SupportsFileUpload && caps.SupportsReactions && caps.SupportsThreads);
}

TEST(SignalHelpersTest, TargetsTextAndButtons) {
  EXPECT_EQ(resolveTarget("").error().message(), "chatID required");
  EXPECT_EQ(resolveTarget("group:").error().message(), "empty group id");
  EXPECT_EQ(resolveTarget("group:abc")->groupId, "abc");
  EXPECT_EQ(resolveTarget("+1")->recipient, "+1");
  transport::OutboundMessage m;
  m.Blocks = {{"text", "a", ""}, {"code", "", ""}, {"text", "b", ""}};
  EXPECT_EQ(flattenOutbound(m), "a\nb");
  m.Text = "t";
  EXPECT_EQ(flattenOutbound(m), "t");
  EXPECT_EQ(renderButtonsFallback("Pick", {{{"Yes", "yes"}}, {{"No", ""}}}), "Pick\n\n1. Yes [yes]\n2. No");
  EXPECT_EQ(renderButtonsFallback("", {{{"A", "A"}, {"B", "b"}}}), "1. A\n2. B [b]");
  EXPECT_EQ(renderButtonsFallback("plain", {}), "plain");
  for (const char* bad : {"", ".", "..", "../../.ssh/id_rsa", "a/b", "/etc/passwd"}) EXPECT_FALSE(safeAttachmentID(bad));
  EXPECT_FALSE(safeAttachmentID(std::string("a\0b", 3)));
  EXPECT_TRUE(safeAttachmentID("Xy12-ab.jpeg"));
  EXPECT_EQ(sendResultID(Json::object(), "send").error().message(), "signal send: missing timestamp in result");
  EXPECT_EQ(sendResultID(Json(), "attachment").error().message(), "signal attachment: missing timestamp in result");
  EXPECT_THAT(sendResultID(Json{{"timestamp", "x"}}, "send").error().message(), HasSubstr("signal send: decode result"));
  EXPECT_EQ(*sendResultID(Json{{"timestamp", 1700000000001}}, "send"), "1700000000001");
}

TEST_F(SignalTransportTest, SendsTextQuotesTypingAndReactions) {
  auto t = Make();
  auto ctx = base::Background();
  transport::OutboundMessage m;
  m.Text = "hello";
  m.ReplyToID = "1699999999999";
  auto id = t->SendMessage(ctx, "+15551112222", m);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(*id, "1700000000001");
  m.Buttons = {{{"Yes", "yes"}}};
  ASSERT_TRUE(t->SendMessage(ctx, "group:R3JvdXA=", m).ok());
  auto sends = fake_.Calls("send");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].params, (Json{{"account", kAccount}, {"recipient", {"+15551112222"}}, {"message", "hello"},
                                   {"quoteTimestamp", 1699999999999}, {"quoteAuthor", "+15551112222"}}));
  // No quote in groups; buttons become a numbered list.
  EXPECT_EQ(sends[1].params,
            (Json{{"account", kAccount}, {"groupId", "R3JvdXA="}, {"message", "hello\n\n1. Yes [yes]"}}));

  m.ReplyToID = "x";
  EXPECT_EQ(t->SendMessage(ctx, "+1", m).error().message(), "signal send: invalid reply-to id \"x\"");
  EXPECT_EQ(t->SendMessage(ctx, "", m).error().message(), "signal send: chatID required");
  EXPECT_EQ(t->SendMessage(ctx, "+1", transport::OutboundMessage{}).error().message(),
            "signal send: empty outbound message");
  EXPECT_EQ(fake_.Calls("send").size(), 2u);  // nothing more was sent

  ASSERT_FALSE(t->ShowTyping(ctx, "+15551112222"));
  EXPECT_EQ(fake_.Calls("sendTyping")[0].params, (Json{{"account", kAccount}, {"recipient", {"+15551112222"}}}));
  EXPECT_EQ(t->ShowTyping(ctx, "group:").message(), "signal typing: empty group id");

  // The emoji goes out as "emoji"; the fake, like signal-cli, refuses "reaction".
  ASSERT_FALSE(t->AddReaction(ctx, "+15551112222", "1700000000005", "👀"));
  ASSERT_FALSE(t->RemoveReaction(ctx, "group:R3JvdXA=", "1700000000005", "👀"));
  auto reactions = fake_.Calls("sendReaction");
  ASSERT_EQ(reactions.size(), 2u);
  EXPECT_EQ(reactions[0].params, (Json{{"account", kAccount}, {"recipient", {"+15551112222"}}, {"emoji", "👀"},
                                       {"targetAuthor", "+15551112222"}, {"targetTimestamp", 1700000000005}}));
  EXPECT_EQ(reactions[1].params, (Json{{"account", kAccount}, {"groupId", "R3JvdXA="}, {"emoji", "👀"},
                                       {"targetTimestamp", 1700000000005}, {"remove", true}}));
  EXPECT_EQ(t->AddReaction(ctx, "+1", "abc", "👀").message(), "signal reaction: invalid message id \"abc\"");

  EXPECT_EQ(t->EditMessage(ctx, "+1", "1", m).message(), "signal: edit not supported");
  EXPECT_FALSE(t->EndStream(ctx, "+1", "1"));

  // signal-cli's own refusals keep its code and message.
  fake_.FailNext("send", -1, "Failed to send message");
  m.ReplyToID.clear();
  auto failed = t->SendMessage(ctx, "+1", m);
  EXPECT_EQ(failed.error().message(), "signal send: rpc error -1: Failed to send message");
  ASSERT_NE(failed.error().As<rpcError>(), nullptr);
  EXPECT_EQ(failed.error().As<rpcError>()->code, -1);
}

TEST_F(SignalTransportTest, AttachmentsOutUpToTheCap) {
  auto t = Make();
  const std::string small = dir_ + "/note.png";
  {
    std::ofstream f(small);
    f << "PNGDATA";
  }
  auto id = t->SendAttachment(base::Background(), "+15551112222", {"image", small, "look"});
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto sends = fake_.Calls("send");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].params["message"], "look");
  EXPECT_EQ(sends[0].params["attachments"][0], "data:image/png;base64,UE5HREFUQQ==");
  EXPECT_EQ(sends[0].attachment_data, std::vector<std::string>{"PNGDATA"});

  // Exactly the cap goes out. A daemon that only measures the request stands
  // in here: decoding 70 MB of JSON is no part of what this checks.
  const std::string big = dir_ + "/big.bin";
  fs::resize_file((std::ofstream(big), big), kMaxAttachmentBytes);
  std::atomic<size_t> body_size{0};
  std::atomic<bool> data_uri{false};
  fake_telegram::HttpServer measuring([&](const fake_telegram::HttpRequest& req, fake_telegram::ResponseWriter& w) {
    body_size = req.body.size();
    data_uri = req.body.find(R"("attachments":["data:)") != std::string::npos;
    w.Reply(200, "application/json", R"({"jsonrpc":"2.0","id":1,"result":{"timestamp":1700000000099}})");
  });
  ASSERT_FALSE(measuring.Start());
  Options o = t->options();
  o.Endpoint = measuring.base_url();
  auto direct = Transport::New(o);
  ASSERT_TRUE(direct.ok());
  auto big_id = (*direct)->SendAttachment(base::Background(), "+1", {"file", big, ""});
  ASSERT_TRUE(big_id.ok()) << big_id.error().message();
  EXPECT_EQ(*big_id, "1700000000099");
  EXPECT_GT(body_size.load(), static_cast<size_t>(kMaxAttachmentBytes) / 3 * 4);
  EXPECT_TRUE(data_uri.load());
  fs::resize_file(big, kMaxAttachmentBytes + 1);
  EXPECT_EQ(t->SendAttachment(base::Background(), "+1", {"file", big, ""}).error().message(),
            "signal attachment: file exceeds 52428800-byte cap (52428801)");
  EXPECT_EQ(t->SendAttachment(base::Background(), "+1", {"file", "", ""}).error().message(),
            "signal attachment: path required");
  EXPECT_THAT(t->SendAttachment(base::Background(), "+1", {"file", dir_ + "/none", ""}).error().message(),
              HasSubstr("signal attachment: "));
  EXPECT_EQ(fake_.Calls("send").size(), 1u);
}

TEST_F(SignalTransportTest, InboundDirectGroupAllowlistAndDropped) {
  Run(Make({"+15551112222", ""}));
  ASSERT_TRUE(fake_.WaitForStreams(1));
  fake_.PushEnvelope(Json{{"sourceNumber", "+15553334444"}, {"timestamp", 1}, {"dataMessage", {{"message", "stranger"}}}});
  Json typing = Direct(2, "+15551112222", "typing-too");
  typing["typingMessage"] = {{"action", "STARTED"}};
  fake_.PushEnvelope(typing);
  fake_.PushEnvelope(Json{{"sourceNumber", "+15551112222"}, {"timestamp", 3}, {"receiptMessage", {{"isRead", true}}}});
  fake_.PushRaw("data: {not json\n\n");
  fake_.PushEnvelope(Json{{"sourceNumber", "+15551112222"}, {"timestamp", 4}, {"dataMessage", {{"message", ""}}}});
  Json group = {{"sourceNumber", ""}, {"sourceUuid", "+15551112222"}, {"timestamp", 0},
                {"dataMessage",
                 {{"timestamp", 5}, {"message", "in group"}, {"groupInfo", {{"groupId", "R3JvdXA="}}},
                  {"quote", {{"id", 4}, {"author", "+1"}}}}}};
  fake_.PushEnvelope(group);
  fake_.PushEnvelope(Direct(6, "+15551112222", "direct"));
  ASSERT_TRUE(inbox_.WaitFor(2));
  auto msgs = inbox_.Msgs();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].ChatID, "group:R3JvdXA=");
  EXPECT_EQ(msgs[0].UserID, "+15551112222");
  EXPECT_EQ(msgs[0].MessageID, "5");
  EXPECT_EQ(msgs[0].ReplyToID, "4");
  EXPECT_EQ(msgs[0].Platform, "signal");
  EXPECT_EQ(msgs[1].ChatID, "+15551112222");
  EXPECT_EQ(msgs[1].Text, "direct");
  EXPECT_EQ(std::any_cast<Json>(msgs[1].Raw)["timestamp"], 6);
}

TEST_F(SignalTransportTest, AttachmentsInStayInsideTheirDirectory) {
  {
    std::ofstream(dir_ + "/attachments/pic01") << "IMG";
    std::ofstream(dir_ + "/secret") << "SECRET";
  }
  fs::create_symlink(dir_ + "/secret", dir_ + "/attachments/link01");
  Run(Make());
  ASSERT_TRUE(fake_.WaitForStreams(1));
  Json env = Direct(1700000000777, "+15551112222", "");
  env["dataMessage"]["attachments"] = Json::array({
      {{"contentType", "image/jpeg"}, {"filename", "../holiday.jpg"}, {"id", "pic01"}},
      {{"contentType", "text/plain"}, {"filename", "x.txt"}, {"id", "../secret"}},
      {{"contentType", "text/plain"}, {"id", "link01"}},
      {{"contentType", "text/plain"}, {"filename", "gone.txt"}, {"id", "missing"}},
  });
  fake_.PushEnvelope(env);
  fake_.PushEnvelope(Direct(1700000000778, "+15551112222", "after"));
  ASSERT_TRUE(inbox_.WaitFor(2));
  auto msgs = inbox_.Msgs();
  ASSERT_EQ(msgs[0].Attachments.size(), 1u);
  const auto& a = msgs[0].Attachments[0];
  EXPECT_EQ(a.Kind, "image");
  EXPECT_EQ(a.Name, "1700000000777-0-holiday.jpg");
  EXPECT_EQ(a.MimeType, "image/jpeg");
  std::ifstream f(a.URL);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "IMG");
  EXPECT_EQ(a.URL.rfind(dir_ + "/inbox/", 0), 0u);
  EXPECT_EQ(msgs[1].Text, "after");
}

TEST_F(SignalTransportTest, DroppedStreamReconnectsWithoutLosingOrDoubling) {
  fake_.SetEventsStatus(503);
  Run(Make());
  // Refused streams are retried with back-off until the daemon serves them.
  ASSERT_TRUE(fake_.WaitForEventRequests(2));
  fake_.SetEventsStatus(0);
  ASSERT_TRUE(fake_.WaitForStreams(1));
  for (int round = 0; round < 3; round++) {
    fake_.PushEnvelope(Direct(100 + round * 2, "+15551112222", "m" + std::to_string(round * 2)));
    fake_.PushEnvelope(Direct(101 + round * 2, "+15551112222", "m" + std::to_string(round * 2 + 1)));
    ASSERT_TRUE(fake_.WaitForDrained());
    const int opened = fake_.StreamsOpened();
    fake_.DropStreams();
    // Queued while no stream is open: delivered after the reconnect.
    fake_.PushEnvelope(Direct(200 + round, "+15551112222", "q" + std::to_string(round)));
    ASSERT_TRUE(fake_.WaitForStreams(opened + 1));
  }
  ASSERT_TRUE(inbox_.WaitFor(9));
  ASSERT_TRUE(fake_.WaitForDrained());
  std::vector<std::string> texts;
  for (const auto& m : inbox_.Msgs()) texts.push_back(m.Text);
  EXPECT_EQ(texts, (std::vector<std::string>{"m0", "m1", "q0", "m2", "m3", "q1", "m4", "m5", "q2"}));
  StopRunning();
  EXPECT_TRUE(start_err_.Is(base::Canceled())) << start_err_.message();
  EXPECT_EQ(tr_->Start(base::Background(), &inbox_).message(), "signal: Start called after Stop");
}

TEST(SignalManagedTest, DaemonExitEndsStart) {
  if (!fs::exists(kFakeCLI)) GTEST_SKIP() << "fake-signal-cli not built";
  const std::string dir = ::testing::TempDir() + "signal-managed-" + std::to_string(::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  Options o;
  o.Account = kAccount;
  o.AllowAll = true;  // every sender
  o.InboxDir = dir + "/inbox";
  o.Managed = ManagedOptions{{kFakeCLI, dir, ""}, nullptr};
  o.ReconnectInitial = std::chrono::milliseconds(20);
  auto t = Transport::New(o);
  ASSERT_TRUE(t.ok());
  Inbox inbox;
  base::Error err;
  std::thread runner([&] { err = (*t)->Start(base::Background(), &inbox); });
  // The daemon's port file appears once it listens; the control endpoint
  // then queues a message with an attachment in the daemon's directory.
  std::string endpoint;
  for (int i = 0; i < 2000 && endpoint.empty(); i++) {
    endpoint = (*t)->baseURL();
    if (endpoint.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(endpoint.empty());
  httpx::Client http;
  Json env = Direct(42, "+15551112222", "hi");
  env["dataMessage"]["attachments"] = Json::array({{{"contentType", "text/plain"}, {"filename", "a.txt"}, {"id", "f1"}}});
  auto pushed = http.PostJSON(base::Background(), endpoint + "/fake/push",
                              Json{{"envelope", env}, {"files", {{"f1", "aGVsbG8="}}}}.dump());
  ASSERT_TRUE(pushed.ok());
  ASSERT_TRUE(inbox.WaitFor(1));
  ASSERT_EQ(inbox.Msgs()[0].Attachments.size(), 1u);
  EXPECT_EQ(inbox.Msgs()[0].Attachments[0].Name, "42-0-a.txt");
  (void)http.PostJSON(base::Background(), endpoint + "/fake/exit?code=7", "{}");
  runner.join();
  EXPECT_EQ(err.message(), "signal: signal-cli daemon exited: exit status 7");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace parleyd::signalcli
