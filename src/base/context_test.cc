#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "base/timer.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  EXPECT_FALSE(Background()->Done());
  EXPECT_TRUE(Background()->Err().ok());
  EXPECT_FALSE(Background()->Deadline().has_value());
  EXPECT_FALSE(Background()->WaitFor(1ms));
}

TEST(ContextTest, CancellationFlowsDownNotUp) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_EQ(grandchild->Err(), Canceled());
  EXPECT_FALSE(parent->Done());
  EXPECT_FALSE(sibling->Done());

  cancel_parent();
  cancel_parent();  // only the first call counts
  EXPECT_EQ(parent->Err(), Canceled());
  EXPECT_TRUE(sibling->Done());
  EXPECT_EQ(sibling->Err().message(), "context canceled");

  // A child of a finished parent is born finished.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late->Done());
  cancel_grandchild();
  cancel_sibling();
  cancel_late();
}

TEST(ContextTest, Deadlines) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  ASSERT_TRUE(ctx->Deadline().has_value());
  EXPECT_TRUE(ctx->WaitFor(10s));
  EXPECT_EQ(ctx->Err(), DeadlineExceeded());
  EXPECT_EQ(ctx->Err().message(), "context deadline exceeded");
  cancel();
  EXPECT_EQ(ctx->Err(), DeadlineExceeded());  // the first reason stays

  // A child inherits an earlier deadline and its error.
  auto [parent, cancel_parent] = WithTimeout(Background(), 20ms);
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  EXPECT_EQ(child->Deadline(), parent->Deadline());
  child->Wait();
  EXPECT_EQ(child->Err(), DeadlineExceeded());
  auto [plain, cancel_plain] = WithCancel(parent);
  EXPECT_EQ(plain->Err(), DeadlineExceeded());

  // A deadline in the past ends the context at once.
  auto [past, cancel_past] = WithDeadline(Background(), Clock::now() - 1s);
  EXPECT_TRUE(past->Done());
  EXPECT_EQ(past->Err(), DeadlineExceeded());

  // Cancelling before the deadline wins.
  auto [early, cancel_early] = WithTimeout(Background(), 1h);
  cancel_early();
  EXPECT_EQ(early->Err(), Canceled());
  cancel_parent();
  cancel_child();
  cancel_plain();
  cancel_past();
}

TEST(ContextTest, SleepFor) {
  EXPECT_TRUE(SleepFor(Background(), 1ms).ok());
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([c = cancel] { c(); });
  EXPECT_EQ(SleepFor(ctx, 1h), Canceled());
  t.join();
}

TEST(ContextTest, OnCancelRunsOnceOrImmediately) {
  auto [ctx, cancel] = WithCancel(Background());
  int runs = 0;
  std::thread::id ran_on;
  auto sub = ctx->OnCancel([&] {
    runs++;
    ran_on = std::this_thread::get_id();
  });
  int removed_runs = 0;
  auto removed = ctx->OnCancel([&] { removed_runs++; });
  removed.Reset();
  std::thread t([c = cancel] {
    c();
    c();
  });
  t.join();
  EXPECT_EQ(runs, 1);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_EQ(removed_runs, 0);

  bool now = false;
  auto done_sub = ctx->OnCancel([&] { now = true; });
  EXPECT_TRUE(now);
}

TEST(ContextTest, CallbackRemovedByAnEarlierCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Background());
  auto victim = std::make_unique<int>(42);
  std::optional<Subscription> second;
  int seen = 0;
  auto first = ctx->OnCancel([&] {
    second.reset();  // unregisters the second callback...
    victim.reset();  // ...and frees what it uses
  });
  second.emplace(ctx->OnCancel([&] { seen = *victim; }));
  cancel();
  EXPECT_EQ(seen, 0);
}

TEST(ContextTest, RemovalWaitsForRunningCallback) {
  auto [ctx, cancel] = WithCancel(Background());
  std::promise<void> started, release;
  std::shared_future<void> release_f = release.get_future().share();
  std::atomic<bool> finished{false};
  auto sub = std::make_unique<Subscription>(ctx->OnCancel([&] {
    started.set_value();
    release_f.wait();
    finished = true;
  }));
  std::thread canceller([c = cancel] { c(); });
  started.get_future().wait();
  std::atomic<bool> reset_returned{false};
  bool finished_at_reset = false;
  std::thread remover([&] {
    sub.reset();
    finished_at_reset = finished.load();
    reset_returned = true;
  });
  std::this_thread::sleep_for(20ms);  // give the remover time to block
  EXPECT_FALSE(reset_returned.load());
  release.set_value();
  remover.join();
  canceller.join();
  EXPECT_TRUE(finished_at_reset);
}

TEST(ContextTest, CancelFuncCalledFromCallbackWhileAnotherThreadCancels) {
  // The child's cancel function runs inside a callback of the child (invoked
  // by the parent's cancellation) while another thread calls it too.
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  std::promise<void> in_callback, other_started;
  auto sub = child->OnCancel([&, c = cancel_child] {
    in_callback.set_value();
    other_started.get_future().wait();
    std::this_thread::sleep_for(20ms);  // let the other thread reach its wait
    c();
  });
  std::thread t1([c = cancel_parent] { c(); });
  in_callback.get_future().wait();
  std::thread t2([&, c = cancel_child] {
    other_started.set_value();
    c();
  });
  t1.join();
  t2.join();
  EXPECT_EQ(child->Err(), Canceled());
}

TEST(ContextTest, ManyThreadsRace) {
  for (int round = 0; round < 20; round++) {
    auto [root, cancel_root] = WithCancel(Background());
    std::atomic<int> callbacks{0};
    std::vector<std::thread> threads;
    std::vector<Ctx> leaves(8);
    for (int i = 0; i < 8; i++) {
      threads.emplace_back([&, i, r = root] {
        auto [mid, cancel_mid] = WithTimeout(r, 1h);
        auto [leaf, cancel_leaf] = WithCancel(mid);
        leaves[i] = leaf;
        auto sub = leaf->OnCancel([&] { callbacks++; });
        for (int k = 0; k < 50; k++) {
          auto [tmp, cancel_tmp] = WithCancel(leaf);
          if (k % 2) cancel_tmp();
        }
        leaf->Wait();
        cancel_leaf();
        cancel_mid();
      });
    }
    std::thread canceller([c = cancel_root] { c(); });
    canceller.join();
    for (auto& t : threads) t.join();
    EXPECT_EQ(callbacks.load(), 8);
    for (auto& l : leaves) EXPECT_EQ(l->Err(), Canceled());
  }
}

TEST(TimerServiceTest, RunsAndCancels) {
  auto& timers = TimerService::Global();
  std::promise<void> fired;
  timers.Schedule(Clock::now() + 1ms, [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);

  std::atomic<bool> ran{false};
  uint64_t id = timers.Schedule(Clock::now() + 1h, [&] { ran = true; });
  timers.Cancel(id);
  timers.Cancel(id);  // unknown ids are ignored
  EXPECT_FALSE(ran.load());

  // Cancelling the timer the service thread is sleeping towards, then waking
  // the thread, must not touch the cancelled entry.
  uint64_t far = timers.Schedule(Clock::now() + 1h, [] {});
  std::this_thread::sleep_for(5ms);  // let the timer thread start waiting for it
  timers.Cancel(far);
  std::promise<void> near;
  timers.Schedule(Clock::now() + 1ms, [&] { near.set_value(); });
  EXPECT_EQ(near.get_future().wait_for(10s), std::future_status::ready);

  // Cancel waits for a running callback.
  std::promise<void> started;
  std::atomic<bool> done{false};
  uint64_t slow = timers.Schedule(Clock::now(), [&] {
    started.set_value();
    std::this_thread::sleep_for(20ms);
    done = true;
  });
  started.get_future().wait();
  timers.Cancel(slow);
  EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace base
