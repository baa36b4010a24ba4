#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parleyd/hostclient/hostclient.h"
#include "parleyd/hostclient/pool.h"

namespace parleyd::hostclient {
namespace {

using ::testing::UnorderedElementsAre;

TEST(FailureTest, TypedFailureIsFoundThroughWrappingAndKeepsItsCause) {
  base::Error cause = base::DeadlineExceeded();
  base::Error f = MakeFailure("request_timeout", "turn", "continue_session", "hostclient/local: command prompt canceled",
                              cause);
  EXPECT_EQ(f.message(), "hostclient/local: command prompt canceled");
  EXPECT_TRUE(f.Is(base::DeadlineExceeded()));

  base::Error wrapped = base::Error::Wrap("acquire session", f);
  auto tf = FindTypedFailure(wrapped);
  ASSERT_NE(tf, nullptr);
  EXPECT_EQ(tf->Code(), "request_timeout");
  EXPECT_EQ(tf->Phase(), "turn");
  EXPECT_EQ(tf->Recoverability(), "continue_session");
  EXPECT_EQ(tf->ErrorText(), "hostclient/local: command prompt canceled");
  EXPECT_FALSE(IsSessionLocked(wrapped));

  // The outermost failure wins when failures are nested.
  base::Error outer = MakeFailure("process_exited", "turn", "restart_session", "bridge: closed", wrapped);
  EXPECT_EQ(FindTypedFailure(outer)->Code(), "process_exited");
  EXPECT_EQ(FindTypedFailure(base::Error::New("plain")), nullptr);
}

TEST(FailureTest, SessionLockedTextAndRecoverability) {
  SessionLocked s;
  s.SessionPath = "/s/a.jsonl";
  s.Holder = {77, "box", "2026-01-02T03:04:05Z"};
  base::Error err = base::Error::Wrap("acquire session", MakeSessionLocked(s));
  EXPECT_EQ(err.message(),
            "acquire session: session file is in use (pid 77@box opened 2026-01-02T03:04:05Z, lock=, session=/s/a.jsonl)");
  EXPECT_TRUE(IsSessionLocked(err));
  auto tf = FindTypedFailure(err);
  ASSERT_NE(tf, nullptr);
  EXPECT_EQ(tf->Recoverability(), "user_action");
}

// ---- pool against an in-memory client -----------------------------------------

class fakeSession : public HostSession {
 public:
  explicit fakeSession(std::string path, base::Error close_err = base::Error())
      : path_(std::move(path)), closeErr_(std::move(close_err)) {}
  base::Error Close() override {
    closes++;
    return closeErr_;
  }
  std::shared_ptr<EventQueue> Events() override { return nullptr; }
  base::Result<Response> Send(const base::Ctx&, Command) override { return Response{}; }
  base::Error SendNoReply(const base::Ctx&, Command) override { return base::Error(); }
  std::string SessionPath() override { return path_; }
  std::atomic<int> closes{0};

 private:
  std::string path_;
  base::Error closeErr_;
};

class fakeClient : public HostClient {
 public:
  base::Result<HostSessionPtr> OpenSession(const base::Ctx&, const std::string& cwd,
                                           const std::string& path) override {
    std::unique_lock<std::mutex> lock(mu);
    opens++;
    cwds.push_back(cwd);
    if (openErr) return openErr;
    // Optionally hold every opener until `gate` openers have arrived.
    cv.notify_all();
    cv.wait(lock, [&] { return opens >= gate; });
    auto s = std::make_shared<fakeSession>(path.empty() ? reported : path, closeErr);
    sessions.push_back(s);
    if (onOpen) onOpen();
    return HostSessionPtr(s);
  }
  std::mutex mu;
  std::condition_variable cv;
  int opens = 0;
  int gate = 0;
  std::string reported = "/sessions/reported.jsonl";
  base::Error openErr;
  base::Error closeErr;
  std::function<void()> onOpen;
  std::vector<std::string> cwds;
  std::vector<std::shared_ptr<fakeSession>> sessions;
};

class PoolTest : public ::testing::Test {
 protected:
  std::shared_ptr<fakeClient> client = std::make_shared<fakeClient>();
  base::Ctx ctx = base::Background();

  Acquired acquire(ProcessPool& pool, const std::string& path) {
    auto r = pool.Acquire(ctx, "/cwd", path);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : Acquired();
  }
  fakeSession* sess(const Acquired& a) { return static_cast<fakeSession*>(a.Session.get()); }
};

TEST_F(PoolTest, HostConfigurationClosesOnRelease) {
  ProcessPool pool(client, 1);
  pool.SetCloseOnIdle(true);
  Acquired a = acquire(pool, "/s/a");
  EXPECT_EQ(pool.Stats().Size, 1);
  EXPECT_EQ(pool.Stats().InFlight, 1);
  a.Release();
  EXPECT_EQ(sess(a)->closes, 1);
  EXPECT_EQ(pool.Stats().Size, 0);
  a.Release();  // acts once
  EXPECT_EQ(sess(a)->closes, 1);
}

TEST_F(PoolTest, FullPoolWithEverySessionInFlightRefusesWithoutAQueueTimeout) {
  ProcessPool pool(client, 0);  // raised to 1
  pool.SetQueueTimeout(std::chrono::nanoseconds(0));
  EXPECT_EQ(pool.Stats().MaxSize, 1);
  Acquired a = acquire(pool, "/s/a");
  auto r = pool.Acquire(ctx, "/cwd", "/s/b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "hostclient: pool full and no idle session to evict: all sessions in flight");
  EXPECT_TRUE(r.error().Is(ErrAllSessionsInFlight()));
  EXPECT_EQ(client->opens, 1);
}

TEST_F(PoolTest, EvictsLeastRecentlyUsedIdleSession) {
  ProcessPool pool(client, 2);
  Acquired a = acquire(pool, "/s/a");
  Acquired b = acquire(pool, "/s/b");
  b.Release();
  a.Release();  // a is now the most recently used
  Acquired c = acquire(pool, "/s/c");
  EXPECT_EQ(sess(b)->closes, 1);
  EXPECT_EQ(sess(a)->closes, 0);
  EXPECT_THAT(pool.Stats().SessionPaths, UnorderedElementsAre("/s/a", "/s/c"));

  // Reuse moves an entry to the front and does not reopen; its cwd is kept.
  a = acquire(pool, "/s/a");
  EXPECT_EQ(client->opens, 3);
  c.Release();
  a.Release();
  Acquired d = acquire(pool, "/s/d");
  EXPECT_EQ(sess(c)->closes, 1);
  EXPECT_EQ(pool.Stats().InFlight, 1);
}

TEST_F(PoolTest, EmptyPathIsKeyedByTheReportedPath) {
  ProcessPool pool(client, 4);
  Acquired a = acquire(pool, "");
  EXPECT_EQ(a.Session->SessionPath(), "/sessions/reported.jsonl");
  Acquired again = acquire(pool, "/sessions/reported.jsonl");
  EXPECT_EQ(again.Session, a.Session);
  EXPECT_EQ(client->opens, 1);
  EXPECT_EQ(pool.Stats().InFlight, 2);
}

TEST_F(PoolTest, ConcurrentOpensOfOneFileShareTheFirstSession) {
  ProcessPool pool(client, 4);
  client->gate = 2;
  Acquired a, b;
  std::thread t1([&] { a = acquire(pool, "/s/x"); });
  std::thread t2([&] { b = acquire(pool, "/s/x"); });
  t1.join();
  t2.join();
  EXPECT_EQ(a.Session, b.Session);
  EXPECT_EQ(pool.Stats().Size, 1);
  EXPECT_EQ(pool.Stats().InFlight, 2);
  ASSERT_EQ(client->sessions.size(), 2u);
  EXPECT_EQ(client->sessions[0]->closes + client->sessions[1]->closes, 1);
}

TEST_F(PoolTest, ShutdownClosesAllReturnsFirstErrorAndEndsThePool) {
  client->closeErr = base::Error::New("close failed");
  ProcessPool pool(client, 4);
  Acquired a = acquire(pool, "/s/a");
  Acquired b = acquire(pool, "/s/b");
  base::Error err = pool.Shutdown(ctx);
  EXPECT_EQ(err.message(), "close failed");
  EXPECT_EQ(sess(a)->closes, 1);
  EXPECT_EQ(sess(b)->closes, 1);
  EXPECT_FALSE(pool.Shutdown(ctx));
  EXPECT_EQ(pool.Stats().Size, 0);

  EXPECT_FALSE(a.Discard());  // nothing left to discard; no second close
  EXPECT_EQ(sess(a)->closes, 1);
  b.Release();
  auto r = pool.Acquire(ctx, "/cwd", "/s/a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "hostclient: pool is shut down");
}

TEST_F(PoolTest, ShutdownDuringOpenClosesTheNewSession) {
  ProcessPool pool(client, 4);
  client->onOpen = [&] {
    // Runs inside OpenSession, with the pool lock not held.
    std::thread([&] { (void)pool.Shutdown(ctx); }).join();
  };
  auto r = pool.Acquire(ctx, "/cwd", "/s/a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "hostclient: pool was shut down during open");
  EXPECT_EQ(client->sessions[0]->closes, 1);
}

TEST_F(PoolTest, OpenFailureIsReturnedUnchanged) {
  client->openErr = MakeFailure("process_spawn_failed", "startup", "retry_safe", "boom");
  ProcessPool pool(client, 1);
  auto r = pool.Acquire(ctx, "/cwd", "/s/a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), client->openErr);
  EXPECT_EQ(pool.Stats().Size, 0);
}

TEST_F(PoolTest, DiscardClosesOnceAndReleaseCountsOnce) {
  client->closeErr = base::Error::New("exit 1");
  ProcessPool pool(client, 4);
  Acquired a1 = acquire(pool, "/s/a");
  Acquired a2 = acquire(pool, "/s/a");
  a1.Release();
  a1.Release();
  EXPECT_EQ(pool.Stats().InFlight, 1);
  EXPECT_EQ(a2.Discard().message(), "exit 1");
  EXPECT_EQ(sess(a2)->closes, 1);
  EXPECT_FALSE(a2.Discard());
  EXPECT_EQ(sess(a2)->closes, 1);
  EXPECT_EQ(pool.Stats().Size, 0);
}

TEST_F(PoolTest, StaleReleaseDoesNotTouchANewSessionUnderTheSameKey) {
  ProcessPool pool(client, 4);
  pool.SetCloseOnIdle(true);
  Acquired turn = acquire(pool, "/s/a");
  Acquired flush = acquire(pool, "/s/a");
  ASSERT_FALSE(flush.Discard());  // e.g. the process died under the flush
  Acquired next = acquire(pool, "/s/a");
  ASSERT_NE(next.Session, turn.Session);
  turn.Release();  // belongs to the discarded session
  EXPECT_EQ(sess(next)->closes, 0);
  EXPECT_EQ(pool.Stats().InFlight, 1);
  next.Release();
  EXPECT_EQ(sess(next)->closes, 1);
}

}  // namespace
}  // namespace parleyd::hostclient

namespace parleyd::hostclient {
namespace {

// A caller of Acquire on a thread of its own, for the waits of a full pool.
struct PendingAcquire {
  PendingAcquire(ProcessPool& pool, std::string path, base::Ctx ctx = base::Background()) {
    AcquireWait w;
    w.OnQueued = [this](int running) {
      std::lock_guard<std::mutex> lock(mu);
      notices.push_back(running);
    };
    thread = std::thread([this, &pool, path, ctx, w] {
      auto r = pool.Acquire(ctx, "/cwd", path, w);
      std::lock_guard<std::mutex> lock(mu);
      result = std::move(r);
      done = true;
    });
  }
  ~PendingAcquire() { join(); }
  void join() {
    if (thread.joinable()) thread.join();
  }
  bool finished() {
    std::lock_guard<std::mutex> lock(mu);
    return done;
  }
  std::vector<int> noticesSeen() {
    std::lock_guard<std::mutex> lock(mu);
    return notices;
  }
  std::mutex mu;
  std::vector<int> notices;
  base::Result<Acquired> result = base::Error::New("pending");
  bool done = false;
  std::thread thread;
};

bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 20000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class PoolWaitTest : public PoolTest {
 protected:
  std::shared_ptr<base::FakeTime> clock = std::make_shared<base::FakeTime>();
};

TEST_F(PoolWaitTest, FullPoolServesWaitersInArrivalOrderAsSessionsFree) {
  ProcessPool pool(client, 1);
  pool.SetClock(clock);
  Acquired a = acquire(pool, "/s/a");
  PendingAcquire b(pool, "/s/b");
  ASSERT_TRUE(eventually([&] { return pool.Stats().Waiting == 1; }));
  PendingAcquire c(pool, "/s/c");
  ASSERT_TRUE(eventually([&] { return pool.Stats().Waiting == 2; }));

  // The holder of a session never waits, even behind others.
  Acquired again = acquire(pool, "/s/a");
  EXPECT_EQ(pool.Stats().InFlight, 2);
  again.Release();

  a.Release();  // idle now: the first waiter evicts it
  b.join();
  ASSERT_TRUE(b.result.ok()) << b.result.error().message();
  EXPECT_EQ(b.result->Session->SessionPath(), "/s/b");
  EXPECT_EQ(sess(a)->closes, 1);
  EXPECT_FALSE(c.finished());
  EXPECT_EQ(pool.Stats().Waiting, 1);

  EXPECT_FALSE(b.result->Discard());  // a discarded session leaves room as well
  c.join();
  ASSERT_TRUE(c.result.ok()) << c.result.error().message();
  EXPECT_EQ(c.result->Session->SessionPath(), "/s/c");
  EXPECT_EQ(pool.Stats().Size, 1);
  EXPECT_TRUE(b.noticesSeen().empty());  // no time passed: no notice
}

TEST_F(PoolWaitTest, LongWaitIsNoticedOnceAndTimesOutWithThePoolFullError) {
  ProcessPool pool(client, 1);
  pool.SetClock(clock);
  pool.SetQueueTimeout(std::chrono::seconds(30));
  Acquired a = acquire(pool, "/s/a");
  PendingAcquire b(pool, "/s/b");
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(std::chrono::milliseconds(1999));
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_TRUE(b.noticesSeen().empty());
  clock->Advance(std::chrono::milliseconds(2));
  ASSERT_TRUE(eventually([&] { return b.noticesSeen().size() == 1; }));
  EXPECT_EQ(b.noticesSeen(), std::vector<int>{1});  // one session in flight
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(std::chrono::seconds(28));
  b.join();
  ASSERT_FALSE(b.result.ok());
  EXPECT_EQ(b.result.error().message(), "hostclient: pool full and no idle session to evict: all sessions in flight");
  EXPECT_TRUE(b.result.error().Is(ErrAllSessionsInFlight()));
  EXPECT_EQ(b.noticesSeen().size(), 1u);
  EXPECT_EQ(pool.Stats().Waiting, 0);
  EXPECT_EQ(client->opens, 1);
}

TEST_F(PoolWaitTest, WaitCountsFromTheGivenStartAndSkipsAGivenNotice) {
  ProcessPool pool(client, 1);
  pool.SetClock(clock);
  pool.SetQueueTimeout(std::chrono::seconds(10));
  Acquired a = acquire(pool, "/s/a");
  AcquireWait w;
  int notices = 0;
  w.OnQueued = [&](int) { notices++; };
  w.Since = clock->Now() - std::chrono::seconds(10);  // waited elsewhere already
  auto r = pool.Acquire(ctx, "/cwd", "/s/b", w);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrAllSessionsInFlight()));
  EXPECT_EQ(notices, 0);  // out of time before any wait here

  w.Since = clock->Now() - std::chrono::seconds(5);
  w.Notified = true;
  std::thread t([&] { r = pool.Acquire(ctx, "/cwd", "/s/b", w); });
  ASSERT_TRUE(clock->WaitForSleepers(1));
  a.Release();
  t.join();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(notices, 0);
}

TEST_F(PoolWaitTest, CancelAndShutdownEndTheWait) {
  ProcessPool pool(client, 1);
  pool.SetClock(clock);
  Acquired a = acquire(pool, "/s/a");
  auto [cctx, cancel] = base::WithCancel(base::Background());
  PendingAcquire b(pool, "/s/b", cctx);
  PendingAcquire c(pool, "/s/c");
  ASSERT_TRUE(eventually([&] { return pool.Stats().Waiting == 2; }));
  cancel();
  b.join();
  ASSERT_FALSE(b.result.ok());
  EXPECT_TRUE(b.result.error().Is(base::Canceled()));
  EXPECT_FALSE(c.finished());
  EXPECT_FALSE(pool.Shutdown(ctx));
  c.join();
  ASSERT_FALSE(c.result.ok());
  EXPECT_EQ(c.result.error().message(), "hostclient: pool is shut down");
  EXPECT_EQ(client->opens, 1);
}

TEST_F(PoolWaitTest, OpensInProgressCountTowardsTheSize) {
  ProcessPool pool(client, 1);
  pool.SetClock(clock);
  client->gate = 3;  // the first open waits until the test lets it go
  PendingAcquire a(pool, "/s/a");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(client->mu);
    return client->opens == 1;
  }));
  PendingAcquire b(pool, "/s/b");
  ASSERT_TRUE(eventually([&] { return pool.Stats().Waiting == 1; }));
  {
    std::lock_guard<std::mutex> lock(client->mu);
    client->gate = 0;
    client->cv.notify_all();
  }
  a.join();
  ASSERT_TRUE(a.result.ok());
  EXPECT_FALSE(b.finished());
  EXPECT_EQ(pool.Stats().Size, 1);
  a.result->Release();
  b.join();
  ASSERT_TRUE(b.result.ok());
  EXPECT_EQ(client->opens, 2);
}

}  // namespace
}  // namespace parleyd::hostclient
