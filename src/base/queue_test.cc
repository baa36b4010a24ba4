#include "base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/waiter.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(QueueTest, FifoAndNonBlockingOps) {
  BoundedQueue<std::string> q(2);
  EXPECT_EQ(q.capacity(), 2u);
  EXPECT_FALSE(q.TryTake().has_value());
  EXPECT_FALSE(q.Put(Background(), "a"));
  std::string b = "b", c = "c";
  EXPECT_TRUE(q.TryPut(b));
  EXPECT_FALSE(q.TryPut(c));
  EXPECT_EQ(c, "c");  // left untouched when full
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(*q.Take(Background()), "a");
  EXPECT_EQ(*q.TryTake(), "b");
  EXPECT_EQ(BoundedQueue<int>(0).capacity(), 1u);
}

TEST(QueueTest, CloseDrainsThenFails) {
  BoundedQueue<int> q(3);
  EXPECT_FALSE(q.Put(Background(), 1));
  EXPECT_FALSE(q.Put(Background(), 2));
  q.Close();
  q.Close();
  EXPECT_TRUE(q.closed());
  EXPECT_FALSE(q.drained());
  EXPECT_EQ(q.Put(Background(), 3), QueueClosed());
  EXPECT_FALSE(q.TryPut(3));
  EXPECT_EQ(*q.Take(Background()), 1);
  EXPECT_EQ(*q.TryTake(), 2);
  EXPECT_TRUE(q.drained());
  auto r = q.Take(Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), QueueClosed());
  EXPECT_EQ(r.error().message(), "queue closed");
}

TEST(QueueTest, BlockedCallersWakeUp) {
  BoundedQueue<int> q(1);
  // Take blocks until a Put.
  std::thread producer([&] { EXPECT_FALSE(q.Put(Background(), 7)); });
  EXPECT_EQ(*q.Take(Background()), 7);
  producer.join();

  // Put blocks while full until a Take.
  ASSERT_FALSE(q.Put(Background(), 1));
  std::thread blocked_put([&] { EXPECT_FALSE(q.Put(Background(), 2)); });
  EXPECT_EQ(*q.Take(Background()), 1);
  blocked_put.join();
  EXPECT_EQ(*q.Take(Background()), 2);

  // Close wakes a blocked Take and a blocked Put.
  BoundedQueue<int> full(1);
  ASSERT_FALSE(full.Put(Background(), 0));
  std::thread put_waiter([&] { EXPECT_EQ(full.Put(Background(), 1), QueueClosed()); });
  std::thread take_waiter([&] { EXPECT_EQ(q.Take(Background()).error(), QueueClosed()); });
  full.Close();
  q.Close();
  put_waiter.join();
  take_waiter.join();
}

TEST(QueueTest, ContextEndsBlockedCalls) {
  BoundedQueue<int> q(1);
  {
    auto [ctx, cancel] = WithCancel(Background());
    std::thread t([c = cancel] { c(); });
    EXPECT_EQ(q.Take(ctx).error(), Canceled());
    t.join();
  }
  ASSERT_FALSE(q.Put(Background(), 1));
  {
    auto [ctx, cancel] = WithTimeout(Background(), 10ms);
    EXPECT_EQ(q.Put(ctx, 2), DeadlineExceeded());
  }
  {
    // Already finished context: an available item is still taken.
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    EXPECT_EQ(*q.Take(ctx), 1);
    EXPECT_EQ(q.Take(ctx).error(), Canceled());
  }
}

TEST(QueueTest, ManyProducersAndConsumers) {
  BoundedQueue<int> q(4);
  constexpr int kProducers = 4, kConsumers = 4, kEach = 2000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> producers, consumers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p] {
      for (int i = 1; i <= kEach; i++) {
        if (i % 3 == 0) {
          while (!q.TryPut(p * kEach + i)) std::this_thread::yield();
        } else {
          EXPECT_FALSE(q.Put(Background(), p * kEach + i));
        }
      }
    });
  }
  for (int c = 0; c < kConsumers; c++) {
    consumers.emplace_back([&] {
      for (;;) {
        auto v = q.Take(Background());
        if (!v.ok()) {
          EXPECT_EQ(v.error(), QueueClosed());
          return;
        }
        sum += *v;
        count++;
      }
    });
  }
  for (auto& t : producers) t.join();
  q.Close();
  for (auto& t : consumers) t.join();
  long n = kProducers * kEach;
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(sum.load(), n * (n + 1) / 2);
}

TEST(WaiterTest, WaitsForFirstOfSeveralSources) {
  Waiter w;
  BoundedQueue<int> a(8), b(8);
  auto [ctx, cancel] = WithCancel(Background());
  SpawnOptions opts;
  opts.program = "sh";
  opts.args = {"-c", "exit 0"};
  opts.stdin_mode = opts.stdout_mode = opts.stderr_mode = Stdio::kNull;
  auto proc = Process::Spawn(opts);
  ASSERT_TRUE(proc.ok()) << proc.error().message();
  auto s1 = a.Subscribe(w.Waker());
  auto s2 = b.Subscribe(w.Waker());
  auto s3 = ctx->OnCancel(w.Waker());
  auto s4 = (*proc)->OnExit(w.Waker());

  std::thread feeder([&, c = cancel] {
    for (int i = 0; i < 100; i++) {
      EXPECT_FALSE((i % 2 ? a : b).Put(Background(), i));
    }
    c();
  });
  int got = 0;
  bool exited = false;
  for (;;) {
    bool progress = false;
    while (auto v = a.TryTake()) {
      got++;
      progress = true;
    }
    while (auto v = b.TryTake()) {
      got++;
      progress = true;
    }
    if (!exited && (*proc)->Exited()) {
      exited = true;
      progress = true;
    }
    if (ctx->Done() && got == 100 && exited) break;
    if (!progress) {
      ASSERT_TRUE(w.Wait(Clock::now() + 30s)) << "lost wake-up";
    }
  }
  feeder.join();
  EXPECT_EQ(got, 100);
}

TEST(WaiterTest, WakeBeforeWaitIsKept) {
  // A wake-up before Wait is not lost; without one Wait times out.
  Waiter w;
  w.Wake();
  EXPECT_TRUE(w.Wait(Clock::now() + 1ms));
  EXPECT_FALSE(w.Wait(Clock::now() + 1ms));
}

}  // namespace
}  // namespace base
