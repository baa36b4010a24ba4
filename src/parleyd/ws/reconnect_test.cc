#include "parleyd/ws/reconnect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace parleyd::ws {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

TEST(WsBackoffTest, GrowsToTheCapWithJitterBelowTheDelay) {
  BackoffOptions o{.initial = 1000ms, .max = 8000ms, .multiplier = 2.0, .jitter = 0.5};
  struct Case {
    double random;
    std::vector<ms> waits;
  };
  const Case cases[] = {
      {0.0, {1000ms, 2000ms, 4000ms, 8000ms, 8000ms, 8000ms}},
      {0.5, {750ms, 1500ms, 3000ms, 6000ms, 6000ms, 6000ms}},
      {1.0, {500ms, 1000ms, 2000ms, 4000ms, 4000ms, 4000ms}},
  };
  for (const Case& tc : cases) {
    Backoff b(o, [&] { return tc.random; });
    std::vector<ms> got;
    for (size_t i = 0; i < tc.waits.size(); ++i) got.push_back(b.Next());
    EXPECT_EQ(got, tc.waits) << "random " << tc.random;
    b.Reset();
    EXPECT_EQ(b.failures(), 0);
    EXPECT_EQ(b.Next(), tc.waits[0]);
  }
}

TEST(WsBackoffTest, DefaultRandomnessStaysInRangeAndVaries) {
  Backoff b(BackoffOptions{.initial = 1000ms, .max = 1000ms, .jitter = 0.5});
  std::set<int64_t> seen;
  for (int i = 0; i < 200; ++i) {
    ms w = b.Next();
    ASSERT_GE(w, 500ms);
    ASSERT_LE(w, 1000ms);
    seen.insert(w.count());
  }
  EXPECT_GT(seen.size(), 10u);
}

// Sleeps recorded instead of waited.
struct Recorder {
  std::vector<ms> waits;
  std::function<base::Error(const base::Ctx&, base::Clock::duration)> Sleep() {
    return [this](const base::Ctx& ctx, base::Clock::duration d) {
      waits.push_back(std::chrono::duration_cast<ms>(d));
      return ctx->Err();
    };
  }
};

TEST(WsReconnectorTest, RetriesWithBackoffAndResetsAfterAConnection) {
  Recorder rec;
  ReconnectOptions o{.backoff = {.initial = 100ms, .max = 1000ms, .jitter = 0.0}, .sleep = rec.Sleep()};
  Reconnector r(o);
  std::vector<int> attempts;
  std::vector<std::pair<int, ms>> hooks;
  base::Error err = r.Run(
      base::Background(),
      [&](const base::Ctx&, int attempt) -> base::Error {
        attempts.push_back(attempt);
        if (attempt == 3) r.Connected();  // got through, then dropped
        if (attempt == 5) return Permanent(base::Error::New("invalid_auth"));
        return base::Error::New("dropped");
      },
      [&](int next, ms wait, const base::Error& last) {
        EXPECT_EQ(last.message(), "dropped");
        hooks.push_back({next, wait});
      });
  EXPECT_EQ(err.message(), "invalid_auth");
  EXPECT_TRUE(IsPermanent(err));
  EXPECT_EQ(attempts, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(rec.waits, (std::vector<ms>{100ms, 200ms, 400ms, 100ms, 200ms}));
  ASSERT_EQ(hooks.size(), 5u);
  EXPECT_EQ(hooks[0], std::make_pair(1, 100ms));
  EXPECT_EQ(hooks[4], std::make_pair(5, 200ms));
}

// A session that got through but was turned away (too many connections)
// does not reset the back-off: the waits keep growing.
TEST(WsReconnectorTest, RefusedSessionsKeepTheBackoffGrowing) {
  Recorder rec;
  Reconnector r({.backoff = {.initial = 100ms, .max = 1000ms, .jitter = 0.0}, .sleep = rec.Sleep()});
  base::Error err = r.Run(base::Background(), [&](const base::Ctx&, int attempt) -> base::Error {
    r.Connected();
    if (attempt == 3) return Permanent(base::Error::New("done"));
    r.Refused();
    return base::Error::New("too_many_websockets");
  });
  EXPECT_EQ(err.message(), "done");
  EXPECT_EQ(rec.waits, (std::vector<ms>{100ms, 200ms, 400ms}));
}

TEST(WsReconnectorTest, GivesUpAfterMaxAttemptsInARow) {
  Recorder rec;
  Reconnector r({.backoff = {.initial = 10ms, .jitter = 0.0}, .max_attempts = 3, .sleep = rec.Sleep()});
  int calls = 0;
  base::Error err = r.Run(base::Background(), [&](const base::Ctx&, int) {
    ++calls;
    return base::Error::New("refused");
  });
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(err.message(), "gave up after 3 attempts: refused");
  EXPECT_EQ(rec.waits.size(), 2u);
}

TEST(WsReconnectorTest, StopEndsAWaitAtOnce) {
  // Real waits of an hour: only Stop can end them.
  Reconnector r({.backoff = {.initial = 3600s, .max = 3600s}});
  std::atomic<int> calls{0};
  std::promise<void> first_failed;
  auto run = std::async(std::launch::async, [&] {
    return r.Run(base::Background(), [&](const base::Ctx&, int) {
      if (calls++ == 0) first_failed.set_value();
      return base::Error::New("dropped");
    });
  });
  first_failed.get_future().wait();
  r.Stop();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(run.get());
  EXPECT_EQ(calls.load(), 1);
  // Stop is final.
  EXPECT_FALSE(r.Run(base::Background(), [&](const base::Ctx&, int) {
    ++calls;
    return base::Error();
  }));
  EXPECT_EQ(calls.load(), 1);
}

TEST(WsReconnectorTest, StopAndContextEndARunningSession) {
  {
    Reconnector r;
    std::promise<void> started;
    auto run = std::async(std::launch::async, [&] {
      return r.Run(base::Background(), [&](const base::Ctx& ctx, int) {
        started.set_value();
        ctx->Wait();  // a connection that lives until its context ends
        return ctx->Err();
      });
    });
    started.get_future().wait();
    r.Stop();
    ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(run.get());
  }
  {
    Reconnector r;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::promise<void> started;
    auto run = std::async(std::launch::async, [&, ctx = ctx] {
      return r.Run(ctx, [&](const base::Ctx& c, int) {
        started.set_value();
        c->Wait();
        return c->Err();
      });
    });
    started.get_future().wait();
    cancel();
    ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(run.get().Is(base::Canceled()));
  }
}

}  // namespace
}  // namespace parleyd::ws
