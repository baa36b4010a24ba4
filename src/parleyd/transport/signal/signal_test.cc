#include "parleyd/transport/signal/signal.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "parleyd/transport/signal/rpc.h"
#include "testing/fake_signal/fake_signal.h"
#include "testing/fake_telegram/http_server.h"

namespace parleyd::signalcli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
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
  auto reactions = fake_.Calls("sendReaction");
  ASSERT_EQ(reactions.size(), 1u);
  EXPECT_EQ(reactions[0].params, (Json{{"account", kAccount}, {"recipient", {"+15551112222"}}, {"emoji", "👀"},
                                       {"targetAuthor", "+15551112222"}, {"targetTimestamp", 1700000000005}}));
  // In a group the author must be known: signal-cli fails inside without one.
  EXPECT_EQ(t->RemoveReaction(ctx, "group:R3JvdXA=", "1700000000005", "👀").message(),
            "signal reaction: unknown author of message 1700000000005 in group:R3JvdXA=");
  EXPECT_EQ(fake_.Calls("sendReaction").size(), 1u);
  httpx::Client raw;
  std::atomic<int64_t> ids{0};
  auto npe = rpcCall(raw, ctx, fake_.base_url(), ids, "reaction", "sendReaction",
                     base::OJson{{"account", kAccount}, {"groupId", "R3JvdXA="}, {"emoji", "x"}, {"targetTimestamp", 1}});
  EXPECT_EQ(npe.error().message(), "signal reaction: rpc error -32603: java.lang.NullPointerException");
  EXPECT_EQ(t->AddReaction(ctx, "+1", "abc", "👀").message(), "signal reaction: invalid message id \"abc\"");

  EXPECT_EQ(t->EditMessage(ctx, "+1", "1", m).message(), "signal: edit not supported");
  EXPECT_FALSE(t->EndStream(ctx, "+1", "1"));

  // A request for an account signal-cli does not have says so.
  Options other = t->options();
  other.Account = "+15559990000";
  auto wrong = Transport::New(other);
  transport::OutboundMessage plain;
  plain.Text = "hi";
  auto refused = (*wrong)->SendMessage(ctx, "+1", plain);
  EXPECT_EQ(refused.error().message(),
            "signal send: signal-cli has no account +15559990000 (link this device first, or fix the configured "
            "account): rpc error -32602: Specified account does not exist");
  ASSERT_NE(refused.error().As<rpcError>(), nullptr);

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
  // The file keeps its name, as signal-cli's data URIs carry it.
  EXPECT_EQ(sends[0].params["attachments"][0], "data:image/png;filename=note.png;base64,UE5HREFUQQ==");
  EXPECT_EQ(sends[0].attachment_data, std::vector<std::string>{"PNGDATA"});
  EXPECT_EQ(sends[0].attachment_names, std::vector<std::string>{"note.png"});
  EXPECT_EQ(attachmentURI("text/plain", "a;b,c.txt", "x"), "data:text/plain;filename=a_b_c.txt;base64,eA==");
  // An empty file is refused before anything is sent.
  std::ofstream(dir_ + "/empty.txt").close();
  EXPECT_EQ(t->SendAttachment(base::Background(), "+1", {"file", dir_ + "/empty.txt", ""}).error().message(),
            "signal attachment: " + dir_ + "/empty.txt is empty (Signal sends no empty files)");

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

// A sync transcript of what the owner sent from their phone.
Json Sent(int64_t ts, const std::string& to, const std::string& text, const std::string& group = "") {
  Json sent = {{"destination", to.empty() ? Json() : Json(to)}, {"destinationNumber", to.empty() ? Json() : Json(to)},
               {"timestamp", ts}, {"message", text}};
  if (!group.empty()) sent["groupInfo"] = {{"groupId", group}};
  return Json{{"sourceNumber", kAccount}, {"sourceUuid", "uuid-owner"}, {"timestamp", ts},
              {"syncMessage", {{"sentMessage", sent}}}};
}

TEST_F(SignalTransportTest, NoteToSelfIsTheOwnersPromptAndOtherTranscriptsAreNot) {
  // The allowlist names somebody else: the owner is admitted all the same.
  Run(Make({"+15551112222"}));
  ASSERT_TRUE(fake_.WaitForStreams(1));
  fake_.PushEnvelope(Sent(10, "+15553334444", "to a friend"));
  fake_.PushEnvelope(Sent(11, "", "in a group", "R3JvdXA="));
  fake_.PushEnvelope(Sent(12, kAccount, "note to self"));
  ASSERT_TRUE(inbox_.WaitFor(1));
  auto m = inbox_.Msgs()[0];
  EXPECT_EQ(m.Text, "note to self");
  EXPECT_EQ(m.ChatID, kAccount);
  EXPECT_EQ(m.UserID, kAccount);
  EXPECT_EQ(m.MessageID, "12");
  // The answer goes into Note to Self, quoting the prompt; the reaction names
  // the owner as the author.
  transport::OutboundMessage reply;
  reply.Text = "answer";
  reply.ReplyToID = "12";
  auto id = tr_->SendMessage(base::Background(), m.ChatID, reply);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(fake_.Calls("send")[0].params["recipient"], Json::array({kAccount}));
  ASSERT_FALSE(tr_->AddReaction(base::Background(), m.ChatID, m.MessageID, "👀"));
  EXPECT_EQ(fake_.Calls("sendReaction")[0].params["targetAuthor"], kAccount);
  // Our own answer, should it come back as a transcript, is no prompt.
  fake_.PushEnvelope(Sent(std::stoll(*id), kAccount, "answer"));
  fake_.PushEnvelope(Direct(13, "+15551112222", "after"));
  ASSERT_TRUE(inbox_.WaitFor(2));
  auto msgs = inbox_.Msgs();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].Text, "after");
}

TEST_F(SignalTransportTest, GroupReactionsNameTheRememberedAuthor) {
  Run(Make());
  ASSERT_TRUE(fake_.WaitForStreams(1));
  Json group = Direct(20, "", "hi all");
  group["sourceNumber"] = nullptr;
  group["sourceUuid"] = "a1b2-uuid";
  group["dataMessage"]["groupInfo"] = {{"groupId", "R3JvdXA="}};
  fake_.PushEnvelope(group);
  ASSERT_TRUE(inbox_.WaitFor(1));
  ASSERT_FALSE(tr_->AddReaction(base::Background(), "group:R3JvdXA=", "20", "👀"));
  auto r = fake_.Calls("sendReaction");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].params["targetAuthor"], "a1b2-uuid");
  EXPECT_EQ(r[0].params["groupId"], "R3JvdXA=");
}

TEST_F(SignalTransportTest, SilentStreamIsReopened) {
  Options o = Make()->options();
  o.StreamIdleLimit = std::chrono::milliseconds(150);
  auto t = Transport::New(o);
  Run(*t);
  // The fake writes one comment and then nothing: the stream is given up
  // after the limit and opened again, and what comes then arrives.
  ASSERT_TRUE(fake_.WaitForStreams(3));
  fake_.PushEnvelope(Direct(30, "+15551112222", "still here"));
  ASSERT_TRUE(inbox_.WaitFor(1));
  EXPECT_EQ(inbox_.Msgs()[0].Text, "still here");
}

// Managed mode against fake-signal-cli: the daemon runs on a private socket.
class SignalManagedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kFakeCLI)) GTEST_SKIP() << "fake-signal-cli not built";
    dir_ = ::testing::TempDir() + "signal-managed-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ + "/accounts") << kAccount << "\n";
    // signal-cli's JVM start script: a shell script in front of the program.
    script_ = dir_ + "/signal-cli";
    std::ofstream(script_) << "#!/bin/sh\nFAKE_SIGNAL_START_SCRIPT=1 exec " << kFakeCLI << " \"$@\"\n";
    fs::permissions(script_, fs::perms::owner_all);
  }
  void TearDown() override {
    if (t_) (void)t_->Stop();
    if (runner_.joinable()) runner_.join();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void Run(const std::string& bin, std::chrono::milliseconds idle = std::chrono::milliseconds(0)) {
    Options o;
    o.StreamIdleLimit = idle;
    o.Account = kAccount;
    o.AllowAll = true;  // every sender
    o.InboxDir = dir_ + "/inbox";
    o.Managed = ManagedOptions{{bin, dir_, "http://proxy.local:3128"}, nullptr};
    o.ReconnectInitial = std::chrono::milliseconds(20);
    auto t = Transport::New(o);
    ASSERT_TRUE(t.ok());
    t_ = *t;
    runner_ = std::thread([this] { err_ = t_->Start(base::Background(), &inbox_); });
    for (int i = 0; i < 2000 && t_->socketPath().empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(t_->socketPath().empty());
  }
  base::Result<Json> Control(const std::string& method, const base::OJson& params = base::OJson::object()) {
    return socketCall(base::Background(), t_->socketPath(), ids_, "test", method, params, std::chrono::seconds(10));
  }
  bool WaitForSubscriptions(int n) {
    for (int i = 0; i < 2000; i++) {
      auto st = Control("fakeState");
      if (st.ok() && (*st)["subscriptions"].get<int>() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::string Invocations() {
    std::ifstream f(dir_ + "/invocations.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  std::string dir_, script_;
  std::shared_ptr<Transport> t_;
  std::thread runner_;
  base::Error err_;
  Inbox inbox_;
  std::atomic<int64_t> ids_{0};
};

TEST_F(SignalManagedTest, PrivateSocketManualModeLosesNothingAndExitEndsStart) {
  // Messages that reach the daemon as it starts, before the gateway listens.
  std::ofstream(dir_ + "/early.jsonl") << Direct(1, "+15551112222", "early one").dump() << "\n"
                                       << Direct(2, "+15551112222", "early two").dump() << "\n";
  Run(script_);
  const std::string sock = t_->socketPath();
  struct stat st;
  ASSERT_EQ(::stat(fs::path(sock).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The start script gets the proxy as JAVA_OPTS, never as arguments; the
  // daemon listens on the socket in manual mode and opens no TCP port.
  const std::string inv = Invocations();
  EXPECT_THAT(inv, HasSubstr("JAVA_OPTS=-Dhttps.proxyHost=proxy.local -Dhttps.proxyPort=3128"));
  EXPECT_THAT(inv, HasSubstr("--config " + dir_ + " -a " + kAccount + " daemon --socket " + sock +
                             " --receive-mode=manual --no-receive-stdout"));
  EXPECT_THAT(inv.substr(inv.find("--config")), Not(HasSubstr("-D")));
  EXPECT_THAT(inv, Not(HasSubstr("--http")));
  ASSERT_TRUE(inbox_.WaitFor(2));
  EXPECT_EQ(inbox_.Msgs()[0].Text, "early one");
  EXPECT_EQ(inbox_.Msgs()[1].Text, "early two");

  // A message with an attachment signal-cli stored in its directory.
  Json env = Direct(42, "+15551112222", "hi");
  env["dataMessage"]["attachments"] = Json::array({{{"contentType", "text/plain"}, {"filename", "a.txt"}, {"id", "f1"}}});
  ASSERT_TRUE(Control("fakePush", base::OJson{{"envelope", env}, {"files", {{"f1", "aGVsbG8="}}}}).ok());
  ASSERT_TRUE(inbox_.WaitFor(3));
  ASSERT_EQ(inbox_.Msgs()[2].Attachments.size(), 1u);
  EXPECT_EQ(inbox_.Msgs()[2].Attachments[0].Name, "42-0-a.txt");

  // The connection drops; what arrives meanwhile waits for the new
  // subscription and is delivered once.
  (void)Control("fakeDrop");  // drops this connection too
  ASSERT_TRUE(Control("fakePush", base::OJson{{"envelope", Direct(43, "+15551112222", "while away")}}).ok());
  ASSERT_TRUE(WaitForSubscriptions(2));
  ASSERT_TRUE(inbox_.WaitFor(4));
  EXPECT_EQ(inbox_.Msgs()[3].Text, "while away");
  EXPECT_EQ((*Control("fakeState"))["lost"], 0);

  // Outbound calls go over the socket too.
  transport::OutboundMessage m;
  m.Text = "pong";
  ASSERT_TRUE(t_->SendMessage(base::Background(), "+15551112222", m).ok());
  EXPECT_EQ((*Control("fakeCalls", base::OJson{{"method", "send"}})).size(), 1u);

  (void)Control("fakeExit", base::OJson{{"code", 7}});
  runner_.join();
  EXPECT_EQ(err_.message(), "signal: signal-cli daemon exited: exit status 7");
  EXPECT_FALSE(fs::exists(fs::path(sock).parent_path()));
}

// Why manual mode: started the old way (default receive mode), the daemon
// takes what is waiting off the server before anyone listens, and it is gone.
TEST_F(SignalManagedTest, DefaultReceiveModeLosesWhatArrivesEarly) {
  std::ofstream(dir_ + "/early.jsonl") << Direct(1, "+15551112222", "lost").dump() << "\n";
  auto sock_dir = makeSocketDir();
  ASSERT_TRUE(sock_dir.ok());
  const std::string sock = *sock_dir + "/s.sock";
  base::SpawnOptions so;
  so.program = kFakeCLI;
  so.args = {"--config", dir_, "-a", kAccount, "daemon", "--socket", sock};
  so.stdin_mode = base::Stdio::kNull;
  so.stdout_mode = base::Stdio::kNull;
  so.stderr_mode = base::Stdio::kNull;
  auto proc = base::Process::Spawn(so);
  ASSERT_TRUE(proc.ok());
  std::atomic<int64_t> ids{0};
  base::Result<Json> state = base::Error::New("not started");
  for (int i = 0; i < 2000 && !state.ok(); i++) {
    state = socketCall(base::Background(), sock, ids, "test", "fakeState", base::OJson::object(), std::chrono::seconds(5));
    if (!state.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ((*state)["lost"], 1);
  // And subscribing is refused in that mode, as signal-cli refuses it.
  auto sub = socketCall(base::Background(), sock, ids, "test", "subscribeReceive", base::OJson::object(),
                        std::chrono::seconds(5));
  EXPECT_THAT(sub.error().message(), HasSubstr("rpc error -32603"));
  (void)(*proc)->SignalGroup(SIGKILL);
  (void)(*proc)->Wait(base::Background());
  fs::remove_all(*sock_dir);
}

// A daemon that stops answering (the socket stays open) is noticed: the
// subscription is probed, given up after the idle limit and made again.
TEST_F(SignalManagedTest, HungSocketIsReopened) {
  Run(kFakeCLI, std::chrono::milliseconds(300));
  ASSERT_TRUE(WaitForSubscriptions(1));
  const int before = (*Control("fakeState"))["subscribeRequests"].get<int>();
  ASSERT_TRUE(Control("fakeMute", base::OJson{{"on", true}}).ok());
  bool reconnected = false;
  for (int i = 0; i < 2000 && !reconnected; i++) {
    // Two more: the silent one given up, and the next given up as well.
    reconnected = (*Control("fakeState"))["subscribeRequests"].get<int>() >= before + 2;
    if (!reconnected) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(reconnected);
  ASSERT_TRUE(Control("fakeMute", base::OJson{{"on", false}}).ok());
  ASSERT_TRUE(Control("fakePush", base::OJson{{"envelope", Direct(50, "+15551112222", "back")}}).ok());
  ASSERT_TRUE(inbox_.WaitFor(1));
  EXPECT_EQ(inbox_.Msgs()[0].Text, "back");
}

TEST_F(SignalManagedTest, NativeBuildTakesPropertiesAsArguments) {
  Run(kFakeCLI);
  EXPECT_THAT(Invocations(), HasSubstr("-Dhttps.proxyHost=proxy.local -Dhttps.proxyPort=3128 -Dhttp.proxyHost="));
  EXPECT_THAT(Invocations(), Not(HasSubstr("JAVA_OPTS=")));
  ASSERT_TRUE(WaitForSubscriptions(1));
}

}  // namespace
}  // namespace parleyd::signalcli
