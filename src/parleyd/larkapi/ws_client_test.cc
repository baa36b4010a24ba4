#include "parleyd/larkapi/ws_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/capture_logger/capture_logger.h"
#include "testing/fake_feishu/fake_feishu.h"

namespace parleyd::larkapi {
namespace {

using namespace std::chrono_literals;
using fake_feishu::EventOptions;

// Waits for a condition that other threads make true (polling, bounded).
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class WSClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.SetClientConfig(Json{{"ReconnectCount", -1}, {"ReconnectInterval", 9}, {"ReconnectNonce", 4},
                               {"PingInterval", 120}});
    ASSERT_FALSE(fake_.Start());
    dispatcher_->On(kEventMessageReceive, [this](const base::Ctx&, const Event& ev) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(ev);
      cv_.notify_all();
      if (fail_next_ > 0) {
        fail_next_--;
        return base::Error::New("handler refused");
      }
      return base::Error();
    });
  }
  void TearDown() override {
    if (client_) client_->Stop();
    if (runner_.joinable()) runner_.join();
    fake_.Stop();
  }

  WSOptions Options(std::string secret = "") {
    WSOptions o;
    o.app_id = fake_.app_id();
    o.app_secret = secret.empty() ? fake_.app_secret() : secret;
    o.domain = fake_.base_url();
    o.log_level = kLogDebug;
    o.logger = log_;
    o.dispatcher = dispatcher_;
    o.random = [] { return 0.5; };
    o.sleep = [this](const base::Ctx& ctx, base::Clock::duration d) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      }
      return ctx->Err();
    };
    return o;
  }
  // Starts the client on a thread of its own; its result lands in result_.
  void Run(WSOptions o, base::Ctx ctx = base::Background()) {
    client_ = std::make_unique<WSClient>(std::move(o));
    runner_ = std::thread([this, ctx] {
      base::Error e = client_->Start(ctx);
      std::lock_guard<std::mutex> lock(mu_);
      result_ = e;
      returned_ = true;
      cv_.notify_all();
    });
  }
  bool WaitReturned(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return returned_; });
  }
  bool WaitEvents(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return events_.size() >= n; });
  }
  size_t EventCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_.size();
  }
  Json TextEvent(const std::string& text, const std::string& message_id = "om_1") {
    return fake_feishu::FakeFeishu::MessageEvent("oc_1", "p2p", "ou_1", message_id, "text", Json{{"text", text}});
  }

  fake_feishu::FakeFeishu fake_;
  std::shared_ptr<Dispatcher> dispatcher_ = std::make_shared<Dispatcher>();
  std::shared_ptr<fakes::CaptureLogger> log_ = std::make_shared<fakes::CaptureLogger>();
  std::unique_ptr<WSClient> client_;
  std::thread runner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::chrono::milliseconds> waits_;
  int fail_next_ = 0;
  base::Error result_;
  bool returned_ = false;
};

TEST_F(WSClientTest, DeliversEventsAndAcknowledgesThem) {
  Run(Options());
  ASSERT_TRUE(fake_.WaitConnections(1));
  std::string id = fake_.PushEvent(kEventMessageReceive, TextEvent("hello"));
  ASSERT_TRUE(WaitEvents(1));
  ASSERT_TRUE(fake_.WaitAcked(id));
  {
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_EQ(events_[0].event_id, id);
    auto msg = DecodeMessageReceive(events_[0].event);
    ASSERT_TRUE(msg.ok());
    EXPECT_EQ(msg->content, R"({"text":"hello"})");
  }
  auto acks = fake_.Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].code, 200);
  EXPECT_FALSE(acks[0].biz_rt.empty());
  EXPECT_TRUE(client_->connected());
  // The upgrade went to the URL of the endpoint call, and the first ping went out.
  ASSERT_EQ(fake_.upgrade_targets().size(), 1u);
  EXPECT_EQ(fake_.upgrade_targets()[0].rfind("/ws?device_id=dev1&service_id=1001", 0), 0u);
  EXPECT_TRUE(fake_.WaitPings(1));
  auto endpoint = fake_.Calls("ws.endpoint");
  ASSERT_EQ(endpoint.size(), 1u);
  EXPECT_EQ(endpoint[0].body, (Json{{"AppID", fake_.app_id()}, {"AppSecret", fake_.app_secret()}}));
}

TEST_F(WSClientTest, SplitEventIsJoinedAndHandledOnce) {
  Run(Options());
  std::string long_text(5000, 'x');
  std::string id = fake_.PushEvent(kEventMessageReceive, TextEvent(long_text), EventOptions{.parts = 3, .reverse_parts = true});
  ASSERT_TRUE(fake_.WaitAcked(id));
  EXPECT_EQ(fake_.deliveries(id), 3);
  ASSERT_EQ(EventCount(), 1u);
  auto msg = DecodeMessageReceive(events_[0].event);
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(msg->content, Json({{"text", long_text}}).dump());
  EXPECT_EQ(fake_.Acks().size(), 1u);
}

TEST_F(WSClientTest, UnacknowledgedEventIsRedeliveredButHandledOnce) {
  fake_.SetRedeliverAfter(50ms);
  Run(Options());
  std::string id = fake_.PushEvent(kEventMessageReceive, TextEvent("once"), EventOptions{.lose_acks = 2});
  ASSERT_TRUE(Eventually([&] { return fake_.Acks().size() >= 3; }));
  ASSERT_TRUE(fake_.WaitAcked(id));
  EXPECT_GE(fake_.deliveries(id), 3);
  // A later event still goes through, and the first was handed on only once.
  std::string next = fake_.PushEvent(kEventMessageReceive, TextEvent("next", "om_2"));
  ASSERT_TRUE(fake_.WaitAcked(next));
  EXPECT_EQ(EventCount(), 2u);
}

TEST_F(WSClientTest, FailedHandlerIsAnsweredWithAnErrorAndRetried) {
  fail_next_ = 1;
  fake_.SetRedeliverAfter(100ms);
  Run(Options());
  std::string id = fake_.PushEvent(kEventMessageReceive, TextEvent("retry me"));
  ASSERT_TRUE(fake_.WaitAcked(id));
  auto acks = fake_.Acks();
  ASSERT_GE(acks.size(), 2u);
  EXPECT_EQ(acks.front().code, 500);
  EXPECT_EQ(acks.back().code, 200);
  EXPECT_EQ(EventCount(), 2u);  // the redelivery was handled again
}

TEST_F(WSClientTest, DroppedConnectionReconnectsAndGetsTheEventAgain) {
  Run(Options());
  ASSERT_TRUE(fake_.WaitConnections(1));
  std::string id = fake_.PushEvent(kEventMessageReceive, TextEvent("dropped"), EventOptions{.drop_after = true});
  ASSERT_TRUE(fake_.WaitConnections(2));
  ASSERT_TRUE(fake_.WaitAcked(id));
  EXPECT_EQ(fake_.deliveries(id), 2);
  EXPECT_EQ(fake_.Calls("ws.endpoint").size(), 2u);  // a fresh URL for each connection
  fake_.PushDrop();
  ASSERT_TRUE(fake_.WaitConnections(3));
  ASSERT_TRUE(Eventually([&] { return client_->connections() == 3; }));
  // Handled once or twice (the first copy may have been handled before the
  // drop), never lost; the waits follow the settings: a share of the nonce
  // first, then the interval; a connection that got through starts over.
  EXPECT_GE(EventCount(), 1u);
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{2000ms, 2000ms}));
}

TEST_F(WSClientTest, ServerErrorsAreRetriedWithTheSettingsBackoff) {
  fake_.FailNext("ws.endpoint", kEndpointSystemBusy, "system busy", 3, 200);
  Run(Options());
  ASSERT_TRUE(fake_.WaitConnections(1));
  std::lock_guard<std::mutex> lock(mu_);
  // Before the first endpoint answer the defaults apply (nonce 30 s, interval 120 s).
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{15000ms, 120000ms, 120000ms}));
}

TEST_F(WSClientTest, ReconnectCountBoundsTheAttempts) {
  fake_.SetClientConfig(Json{{"ReconnectCount", 2}, {"ReconnectInterval", 1}, {"ReconnectNonce", 0}, {"PingInterval", 120}});
  fake_.ws_server().RefuseUpgrades(503, "busy");
  Run(Options());
  ASSERT_TRUE(WaitReturned());
  ASSERT_TRUE(result_);
  EXPECT_EQ(result_.message().rfind("feishu ws: cannot reconnect after 2 attempts: feishu ws connect: ", 0), 0u)
      << result_.message();
  EXPECT_EQ(fake_.Calls("ws.endpoint").size(), 3u);
}

TEST_F(WSClientTest, RefusedCredentialsEndStart) {
  Run(Options("wrongSECRETvalue"));
  ASSERT_TRUE(WaitReturned());
  ASSERT_TRUE(result_);
  EXPECT_EQ(result_.message(), "feishu ws endpoint: feishu openapi error 514: auth failed");
  ASSERT_NE(FindAPIError(result_), nullptr);
  EXPECT_EQ(fake_.Calls("ws.endpoint").size(), 1u);
  for (const auto& line : log_->Lines()) EXPECT_EQ(line.fields.dump().find("wrongSECRET"), std::string::npos);

  // A handshake refused for the app itself ends Start as well.
  returned_ = false;
  runner_.join();
  fake_.ws_server().RefuseUpgrades(403, "", {{"Handshake-Status", "403"}, {"Handshake-Msg", "forbidden"}});
  Run(Options());
  ASSERT_TRUE(WaitReturned());
  ASSERT_TRUE(result_);
  EXPECT_NE(result_.message().find("(status 403: forbidden)"), std::string::npos) << result_.message();
  EXPECT_EQ(fake_.connections(), 0u);
}

TEST_F(WSClientTest, OtherHandshakeRefusalsAreRetriedWithTheBackoff) {
  // 514 (busy, or the app's old connections not yet released) and other
  // statuses: tried again with the reconnect waits until one gets through.
  fake_.RefuseHandshakes({{400, "514", "1000040350", "exceed conn limit"}, {400, "514", "", "system busy"},
                          {503, "", "", ""}});
  Run(Options());
  ASSERT_TRUE(fake_.WaitConnections(1));
  EXPECT_EQ(fake_.Calls("ws.endpoint").size(), 4u);
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_FALSE(returned_);
  // The nonce share first, then the interval.
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{2000ms, 9000ms, 9000ms}));
}

TEST_F(WSClientTest, PongUpdatesTheSettings) {
  fake_.SetPongConfig(Json{{"PingInterval", 7}, {"ReconnectInterval", 11}, {"ReconnectCount", 5}});
  Run(Options());
  ASSERT_TRUE(fake_.WaitPings(1));
  ASSERT_TRUE(Eventually([&] { return client_->config().ping_interval == 7s; }));
  ClientConfig cfg = client_->config();
  EXPECT_EQ(cfg.reconnect_interval, 11s);
  EXPECT_EQ(cfg.reconnect_count, 5);
  EXPECT_EQ(cfg.reconnect_nonce, 4s);  // from the endpoint, kept
}

TEST_F(WSClientTest, StopClosesTheConnectionAndDeliversNothingMore) {
  Run(Options());
  ASSERT_TRUE(fake_.WaitConnections(1));
  ASSERT_TRUE(Eventually([&] { return client_->connected(); }));
  client_->Stop();
  // The connection is closed by Stop itself, not left to the platform.
  EXPECT_TRUE(fake_.WaitOpenConnections(0));
  ASSERT_TRUE(WaitReturned());
  EXPECT_FALSE(result_) << result_.message();
  EXPECT_FALSE(client_->connected());
  std::string id = fake_.PushEvent(kEventMessageReceive, TextEvent("after stop"));
  // The client has returned and joined its tasks: nothing is open to deliver on.
  EXPECT_EQ(fake_.deliveries(id), 0);
  EXPECT_EQ(fake_.connections(), 1u);
  EXPECT_EQ(EventCount(), 0u);
  // A stopped client stays stopped.
  EXPECT_FALSE(client_->Start(base::Background()));
  EXPECT_EQ(fake_.connections(), 1u);
}

TEST_F(WSClientTest, EndOfContextClosesTheConnection) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Run(Options(), ctx);
  ASSERT_TRUE(fake_.WaitConnections(1));
  cancel();
  ASSERT_TRUE(WaitReturned());
  EXPECT_TRUE(result_.Is(base::Canceled()));
  EXPECT_TRUE(fake_.WaitOpenConnections(0));
}

TEST_F(WSClientTest, StopFromInsideAHandlerDoesNotHang) {
  dispatcher_->On(kEventMessageRead, [this](const base::Ctx& ctx, const Event&) {
    client_->Stop();
    return ctx->Err();
  });
  Run(Options());
  fake_.PushEvent(kEventMessageRead, Json::object());
  ASSERT_TRUE(WaitReturned());
  EXPECT_FALSE(result_);
  EXPECT_TRUE(fake_.WaitOpenConnections(0));
}

}  // namespace
}  // namespace parleyd::larkapi
