// The REST client's rate-limit handling and error reporting against the
// fake Discord and a scripted HTTP server.
#include "parleyd/transport/discord/rest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "testing/fake_discord/fake_discord.h"
#include "testing/fake_telegram/http_server.h"

namespace parleyd::discord {
namespace {

using namespace std::chrono_literals;

// Records every wait the client asks for, and waits it out.
struct SleepLog {
  std::mutex mu;
  std::vector<base::Clock::duration> waits;
  std::function<base::Error(const base::Ctx&, base::Clock::duration)> fn() {
    return [this](const base::Ctx& ctx, base::Clock::duration d) {
      {
        std::lock_guard<std::mutex> lock(mu);
        waits.push_back(d);
      }
      return base::SleepFor(ctx, d);
    };
  }
};

RestCall Post(const std::string& channel, const std::string& text) {
  return RestCall{"POST", "/channels/" + channel + "/messages", "POST /channels/" + channel + "/messages",
                  Json{{"content", text}}, std::nullopt};
}

TEST(RestTest, RetriesAfterA429WithoutLosingTheCall) {
  for (bool global : {false, true}) {
    fake_discord::FakeDiscord fake;
    ASSERT_FALSE(fake.Start());
    SleepLog log;
    Rest rest(RestOptions{.token = fake.token(), .base_url = fake.api_base(), .sleep = log.fn()});
    fake.Script429("POST", "/channels/c1/messages", 0.05, global, 2);
    auto r = rest.Do(base::Background(), Post("c1", "hi"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_FALSE((*r)["id"].get<std::string>().empty());
    EXPECT_EQ(fake.rate_limited(), 2);
    EXPECT_EQ(fake.Calls("POST", "/channels/c1/messages").size(), 3u);
    ASSERT_EQ(fake.Messages().size(), 1u) << "sent once";
    std::lock_guard<std::mutex> lock(log.mu);
    ASSERT_GE(log.waits.size(), 2u);
    EXPECT_GE(log.waits[0], 40ms);
    EXPECT_LE(log.waits[0], 60ms);
  }
}

TEST(RestTest, GivesUpAfterRepeated429sAndHonoursTheContext) {
  fake_discord::FakeDiscord fake;
  ASSERT_FALSE(fake.Start());
  Rest rest(RestOptions{.token = fake.token(), .base_url = fake.api_base()});
  fake.Script429("POST", "/channels/c1", 0.001, false, -1);
  auto r = rest.Do(base::Background(), Post("c1", "x"));
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().As<APIError>(), nullptr);
  EXPECT_EQ(r.error().As<APIError>()->status, 429);
  EXPECT_EQ(fake.rate_limited(), kMaxRateLimitRetries + 1);

  // A long retry_after is cut short by the caller's context.
  fake.Script429("POST", "/channels/c2", 30, false, 1);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 100ms);
  auto r2 = rest.Do(ctx, Post("c2", "x"));
  cancel();
  ASSERT_FALSE(r2.ok());
  EXPECT_TRUE(r2.error().Is(base::DeadlineExceeded())) << r2.error().message();
}

TEST(RestTest, WaitsForAnExhaustedBucketAndReportsRefusals) {
  std::atomic<int> calls{0};
  fake_telegram::HttpServer server([&](const fake_telegram::HttpRequest& req, fake_telegram::ResponseWriter& w) {
    int n = ++calls;
    if (req.path == "/missing") {
      return w.Reply(404, "application/json", R"({"message":"Unknown Message","code":10008})");
    }
    w.Reply(200, "application/json", R"({"id":")" + std::to_string(n) + R"("})",
            {{"X-RateLimit-Bucket", "b1"}, {"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "0.080"}});
  });
  ASSERT_FALSE(server.Start());
  SleepLog log;
  Rest rest(RestOptions{.token = "t", .base_url = server.base_url(), .sleep = log.fn()});
  RestCall call{"GET", "/thing", "GET /thing", std::nullopt, std::nullopt};
  ASSERT_TRUE(rest.Do(base::Background(), call).ok());
  {
    std::lock_guard<std::mutex> lock(log.mu);
    EXPECT_TRUE(log.waits.empty());
  }
  ASSERT_TRUE(rest.Do(base::Background(), call).ok());
  {
    std::lock_guard<std::mutex> lock(log.mu);
    ASSERT_EQ(log.waits.size(), 1u) << "the second call waited for the bucket's reset";
    EXPECT_GT(log.waits[0], 0ms);
    EXPECT_LE(log.waits[0], 80ms);
  }
  auto r = rest.Do(base::Background(), RestCall{"GET", "/missing", "GET /missing", std::nullopt, std::nullopt});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "HTTP 404: Unknown Message (code 10008)");
  EXPECT_EQ(r.error().As<APIError>()->code, 10008);
  server.Stop();
}

TEST(RestTest, SendsTheBotAuthorisationAndNeverPrintsTheToken) {
  fake_discord::FakeDiscord fake;
  ASSERT_FALSE(fake.Start());
  Rest good(RestOptions{.token = fake.token(), .base_url = fake.api_base() + "/"});
  ASSERT_TRUE(good.Do(base::Background(), Post("c1", "x")).ok());
  EXPECT_EQ(fake.Calls()[0].authorization, "Bot " + fake.token());
  Rest bad(RestOptions{.token = "secret-wrong", .base_url = fake.api_base()});
  auto r = bad.Do(base::Background(), Post("c1", "x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().As<APIError>()->status, 401);
  EXPECT_EQ(r.error().message().find("secret-wrong"), std::string::npos);
}

}  // namespace
}  // namespace parleyd::discord
