#include "parleyd/larkapi/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "testing/capture_logger/capture_logger.h"
#include "testing/fake_feishu/fake_feishu.h"

namespace parleyd::larkapi {
namespace {

using namespace std::chrono_literals;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(fake_.Start()); }
  void TearDown() override { fake_.Stop(); }

  std::unique_ptr<Client> NewClient(std::string secret = "", std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                    std::chrono::milliseconds stall = std::chrono::seconds(30)) {
    ClientOptions o;
    o.timeout = timeout;
    o.transfer_stall_timeout = stall;
    o.app_id = fake_.app_id();
    o.app_secret = secret.empty() ? fake_.app_secret() : secret;
    o.base_url = fake_.base_url() + "/";
    o.log_level = kLogDebug;
    o.logger = log_;
    o.now = [this] { return base::Clock::time_point(std::chrono::seconds(now_s_.load())); };
    o.sleep = [this](const base::Ctx& ctx, base::Clock::duration d) {
      std::lock_guard<std::mutex> lock(mu_);
      waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      return ctx->Err();
    };
    return std::make_unique<Client>(o);
  }
  std::vector<std::chrono::milliseconds> Waits() {
    std::lock_guard<std::mutex> lock(mu_);
    return waits_;
  }
  // No log line and no error text may carry the secret or a token.
  void ExpectNoSecrets(const std::string& extra_text = "") {
    std::vector<std::string> secrets = {fake_.app_secret()};
    for (int i = 1; i <= 20; i++) secrets.push_back("t-fake" + std::to_string(i));
    for (const auto& line : log_->Lines()) {
      std::string text = line.msg + line.fields.dump();
      for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << text;
    }
    for (const auto& s : secrets) EXPECT_EQ(extra_text.find(s), std::string::npos) << extra_text;
  }

  fake_feishu::FakeFeishu fake_;
  std::shared_ptr<fakes::CaptureLogger> log_ = std::make_shared<fakes::CaptureLogger>();
  std::atomic<int64_t> now_s_{1000};
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
  base::Ctx ctx_ = base::Background();
};

TEST_F(ClientTest, TokenIsCachedAndRenewedBeforeExpiry) {
  fake_.SetTokenExpire(600);  // renewed 300 s before it ends
  auto c = NewClient();
  ASSERT_TRUE(c->SendMessage(ctx_, "chat_id", "oc_1", "text", R"({"text":"a"})").ok());
  ASSERT_TRUE(c->SendMessage(ctx_, "chat_id", "oc_1", "text", R"({"text":"b"})").ok());
  EXPECT_EQ(fake_.token_requests(), 1);
  now_s_ += 299;
  ASSERT_TRUE(c->SendMessage(ctx_, "chat_id", "oc_1", "text", R"({"text":"c"})").ok());
  EXPECT_EQ(fake_.token_requests(), 1);
  now_s_ += 1;
  ASSERT_TRUE(c->SendMessage(ctx_, "chat_id", "oc_1", "text", R"({"text":"d"})").ok());
  EXPECT_EQ(fake_.token_requests(), 2);
  auto calls = fake_.Calls("send");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].token, calls[2].token);
  EXPECT_NE(calls[2].token, calls[3].token);
  EXPECT_EQ(calls[3].token, fake_.last_token());
  auto tokens = fake_.Calls("token");
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].body, (base::Json{{"app_id", fake_.app_id()}, {"app_secret", fake_.app_secret()}}));
  ExpectNoSecrets();
}

TEST_F(ClientTest, RefusedTokenIsRenewedOnce) {
  auto c = NewClient();
  ASSERT_TRUE(c->TenantAccessToken(ctx_).ok());
  fake_.InvalidateTokens();
  auto sent = c->SendMessage(ctx_, "chat_id", "oc_1", "text", R"({"text":"a"})");
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  EXPECT_EQ(fake_.token_requests(), 2);
  EXPECT_EQ(fake_.Calls("send").size(), 2u);

  // A refusal that persists is returned after one renewal, not looped on.
  fake_.FailNext("send", 99991663, "Invalid access token", 5);
  auto again = c->SendMessage(ctx_, "chat_id", "oc_1", "text", R"({"text":"b"})");
  ASSERT_FALSE(again.ok());
  ASSERT_NE(FindAPIError(again.error()), nullptr);
  EXPECT_EQ(FindAPIError(again.error())->code, 99991663);
  EXPECT_EQ(fake_.token_requests(), 3);
  EXPECT_EQ(fake_.Calls("send").size(), 4u);
}

TEST_F(ClientTest, RefusalsAreAPIErrors) {
  auto c = NewClient();
  fake_.FailNext("send", 230002, "Bot/User can NOT be out of the chat.");
  auto r = c->SendMessage(ctx_, "chat_id", "oc_1", "text", R"({"text":"a"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "feishu openapi error 230002: Bot/User can NOT be out of the chat.");
  const APIError* api = FindAPIError(r.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->code, 230002);
  EXPECT_EQ(api->msg, "Bot/User can NOT be out of the chat.");
  EXPECT_EQ(api->http_status, 400);
  EXPECT_EQ(api->log_id, "fake-log-id");

  fake_.GarbageNext("card.create", 502);
  auto card = c->CreateCard(ctx_, "card_json", "{}");
  ASSERT_FALSE(card.ok());
  EXPECT_EQ(card.error().message(), "feishu openapi /open-apis/cardkit/v1/cards: unexpected response (HTTP 502)");
  EXPECT_EQ(FindAPIError(card.error()), nullptr);
}

TEST_F(ClientTest, RejectedSecretNeverShows) {
  auto c = NewClient("wrongSECRETvalue");
  auto r = c->SendMessage(ctx_, "chat_id", "oc_1", "text", R"({"text":"a"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "feishu tenant token: feishu openapi error 10014: app secret invalid");
  ASSERT_NE(FindAPIError(r.error()), nullptr);
  EXPECT_EQ(FindAPIError(r.error())->code, 10014);
  EXPECT_TRUE(fake_.Calls("send").empty());
  EXPECT_EQ(r.error().message().find("wrongSECRET"), std::string::npos);
  for (const auto& line : log_->Lines()) EXPECT_EQ(line.fields.dump().find("wrongSECRET"), std::string::npos);
}

TEST_F(ClientTest, RateLimitsAreRetriedWithBackoff) {
  struct Case {
    const char* name;
    int times;
    int reset;
    bool ok;
    std::vector<std::chrono::milliseconds> waits;
  };
  const std::vector<Case> cases = {
      {"reset header", 2, 3, true, {3000ms, 3000ms}},
      {"exponential without header", 2, -1, true, {1000ms, 2000ms}},
      {"capped at the longest wait", 1, 600, true, {30000ms}},
      {"gives up after the retries", 4, -1, false, {1000ms, 2000ms, 4000ms}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      std::lock_guard<std::mutex> lock(mu_);
      waits_.clear();
    }
    auto c = NewClient();
    fake_.RateLimitNext("card.create", tc.times, tc.reset);
    auto r = c->CreateCard(ctx_, "card_json", R"({"schema":"2.0"})");
    EXPECT_EQ(r.ok(), tc.ok);
    if (!tc.ok) {
      ASSERT_NE(FindAPIError(r.error()), nullptr);
      EXPECT_EQ(FindAPIError(r.error())->code, kCodeRateLimited);
      EXPECT_EQ(FindAPIError(r.error())->http_status, 429);
    }
    EXPECT_EQ(Waits(), tc.waits);
  }
}

TEST_F(ClientTest, RateLimitWaitEndsWithTheContext) {
  ClientOptions o;
  o.app_id = fake_.app_id();
  o.app_secret = fake_.app_secret();
  o.base_url = fake_.base_url();
  Client c(o);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  fake_.RateLimitNext("send", 1, 3600);
  std::thread canceller([&, cancel = cancel] {
    ASSERT_TRUE(fake_.WaitForCalls("send", 1));
    cancel();
  });
  auto r = c.SendMessage(ctx, "chat_id", "oc_1", "text", R"({"text":"a"})");
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::Canceled()));
}

TEST_F(ClientTest, TypedCallsSendThePlatformShapes) {
  auto c = NewClient();
  auto sent = c->SendMessage(ctx_, "chat_id", "oc_chat", "interactive", R"({"schema":"2.0"})");
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  EXPECT_FALSE(sent->message_id.empty());
  EXPECT_EQ(sent->chat_id, "oc_chat");
  auto call = fake_.Calls("send").back();
  EXPECT_EQ(call.query, "receive_id_type=chat_id");
  EXPECT_EQ(call.body, (base::Json{{"receive_id", "oc_chat"}, {"msg_type", "interactive"},
                                   {"content", R"({"schema":"2.0"})"}}));

  auto reply = c->ReplyMessage(ctx_, sent->message_id, "text", R"({"text":"re"})", true, "uuid-1");
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(fake_.Messages().back().reply_to, sent->message_id);
  EXPECT_EQ(fake_.Calls("reply").back().body,
            (base::Json{{"msg_type", "text"}, {"content", R"({"text":"re"})"}, {"reply_in_thread", true},
                        {"uuid", "uuid-1"}}));

  std::string card_doc = R"({"schema":"2.0","body":{"elements":[{"tag":"markdown","element_id":"streaming_text","content":" "}]}})";
  auto card = c->CreateCard(ctx_, "card_json", card_doc);
  ASSERT_TRUE(card.ok()) << card.error().message();
  ASSERT_FALSE(card->empty());
  EXPECT_FALSE(c->UpdateCardSettings(ctx_, *card, R"({"config":{"streaming_mode":true}})", 1));
  EXPECT_FALSE(c->UpdateCardElementContent(ctx_, *card, "streaming_text", "hello", 2));
  base::Error stale = c->UpdateCardElementContent(ctx_, *card, "streaming_text", "late", 2);
  ASSERT_NE(FindAPIError(stale), nullptr);
  EXPECT_EQ(FindAPIError(stale)->code, 300317);
  auto state = fake_.GetCard(*card);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->sequences, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(state->elements["streaming_text"], "hello");
  EXPECT_TRUE(state->streaming);
  EXPECT_EQ(fake_.Calls("card.content").back().body, (base::Json{{"content", "late"}, {"sequence", 2}}));

  std::string path = ::testing::TempDir() + "/larkapi_upload.png";
  std::string bytes("\x89PNG\r\n\x1a\n\0\x01payload", 17);
  { std::ofstream(path, std::ios::binary) << bytes; }
  auto img = c->UploadImage(ctx_, "message", FileSource{path, "", ""});
  ASSERT_TRUE(img.ok()) << img.error().message();
  auto file = c->UploadFile(ctx_, "pdf", "Report.PDF", FileSource{"", "%PDF-1.7 data", ""});
  ASSERT_TRUE(file.ok()) << file.error().message();
  auto ups = fake_.Uploads();
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0].key, *img);
  EXPECT_EQ(ups[0].type, "message");
  EXPECT_EQ(ups[0].data, bytes);
  EXPECT_EQ(ups[1].key, *file);
  EXPECT_EQ(ups[1].type, "pdf");
  EXPECT_EQ(ups[1].name, "Report.PDF");
  EXPECT_EQ(ups[1].data, "%PDF-1.7 data");
  auto missing = c->UploadImage(ctx_, "message", FileSource{path + ".missing", "", ""});
  EXPECT_FALSE(missing.ok());

  EXPECT_FALSE(c->UpdateEventSubscription(ctx_, fake_.app_id(), "websocket", {"im.message.receive_v1"}));
  EXPECT_EQ(fake_.Calls("app.config").back().body,
            (base::Json{{"event", {{"subscription_type", "websocket"}, {"add_events", {"im.message.receive_v1"}}}}}));
  ExpectNoSecrets();
}

TEST_F(ClientTest, ResourcesAreReadUpToTheCap) {
  auto c = NewClient();
  std::string data(4096, 'x');
  data[0] = '\0';
  fake_.AddResource("om_1", "file_k", "file", data);
  auto got = c->GetMessageResource(ctx_, "om_1", "file_k", "file", 4096);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, data);
  auto over = c->GetMessageResource(ctx_, "om_1", "file_k", "file", 4095);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.error().Is(httpx::ErrBodyTooLarge()));
  auto absent = c->GetMessageResource(ctx_, "om_1", "other", "image", 4096);
  ASSERT_FALSE(absent.ok());
  ASSERT_NE(FindAPIError(absent.error()), nullptr);
  EXPECT_EQ(FindAPIError(absent.error())->code, 234003);
  EXPECT_EQ(fake_.Calls("resource").front().path, "/open-apis/im/v1/messages/om_1/resources/file_k");
  EXPECT_EQ(fake_.Calls("resource").front().query, "type=file");
}

TEST_F(ClientTest, TransfersAreBoundedByProgressNotTotalTime) {
  using namespace std::chrono_literals;
  // Calls get 300 ms in all, transfers 400 ms without a byte.
  auto c = NewClient("", 300ms, 400ms);
  const std::string data(6000, 'r');
  fake_.AddResource("om_1", "slow", "file", data);
  fake_.SetResourcePace(1000, 90ms);  // about 540 ms in all, never quiet for long
  auto got = c->GetMessageResource(ctx_, "om_1", "slow", "file", 1 << 20);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, data);

  fake_.SetResourcePace(1000, 5ms, 2000);  // two chunks, then silence
  auto dead = c->GetMessageResource(ctx_, "om_1", "slow", "file", 1 << 20);
  ASSERT_FALSE(dead.ok());
  EXPECT_TRUE(dead.error().Is(httpx::ErrStalled())) << dead.error().message();
}

TEST_F(ClientTest, JSONResourceIsTheFileUnlessItIsARefusal) {
  auto c = NewClient();
  const std::string doc = R"({"hello":"world","code":"not a number"})";
  fake_.AddResource("om_1", "json_k", "file", doc, "application/json; charset=utf-8");
  auto got = c->GetMessageResource(ctx_, "om_1", "json_k", "file", 1 << 20);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, doc);
  fake_.AddResource("om_1", "list_k", "file", "[1,2,3]", "application/json");
  got = c->GetMessageResource(ctx_, "om_1", "list_k", "file", 1 << 20);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "[1,2,3]");
  // A refusal answered with status 200 and a JSON body is the refusal.
  fake_.AddResource("om_1", "gone_k", "file", R"({"code":234037,"msg":"file expired"})", "application/json");
  auto gone = c->GetMessageResource(ctx_, "om_1", "gone_k", "file", 1 << 20);
  ASSERT_FALSE(gone.ok());
  ASSERT_NE(FindAPIError(gone.error()), nullptr);
  EXPECT_EQ(FindAPIError(gone.error())->code, 234037);
}

TEST_F(ClientTest, IDsAreEscapedInPaths) {
  auto c = NewClient();
  base::Error e = c->UpdateCardSettings(ctx_, "../../auth/x?y", "{}", 1);
  ASSERT_NE(FindAPIError(e), nullptr);
  EXPECT_EQ(FindAPIError(e)->code, 300302);  // an unknown card, not another route
  EXPECT_EQ(fake_.Calls("card.settings").back().path, "/open-apis/cardkit/v1/cards/..%2F..%2Fauth%2Fx%3Fy/settings");
}

}  // namespace
}  // namespace parleyd::larkapi
