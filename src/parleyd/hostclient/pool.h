// ProcessPool keeps agent sessions keyed by session file, hands them out to
// callers, counts in-flight users, evicts the least recently used idle session
// when full, optionally closes a session as soon as nobody uses it, and closes
// everything at Shutdown.
//
// When the pool is full and every session is in flight, Acquire waits for a
// slot instead of failing: callers are served in arrival order (one FIFO for
// every key), a caller asking for a session the pool already holds never
// waits, and the wait ends with the caller's context, at Shutdown, or after
// the queue timeout (default 10 minutes) with the pool-full error. A caller
// that waits longer than kQueueNoticeAfter is told once (AcquireWait).
//
// Bound: sessions being opened, and evicted ones until their close returns,
// count towards the size, so the pool never holds more than its maximum size
// of agent processes (each with the threads of its
// session, which end with the process). Waiting callers hold no thread of the
// pool; they wait on their own.
//
// Thread safety: all operations are thread-safe (one mutex). A session's close
// never calls back into the pool; neither does the pool call a caller's
// OnQueued under its lock.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "parleyd/hostclient/hostclient.h"

namespace parleyd::hostclient {

class ProcessPool;

// The sentinel wrapped by Acquire when the pool is full and every session is
// in use: "all sessions in flight".
const base::Error& ErrAllSessionsInFlight();

// How long Acquire waits for a slot of a full pool unless told otherwise.
inline constexpr std::chrono::nanoseconds kDefaultQueueTimeout = std::chrono::minutes(10);
// A wait for a slot longer than this is reported to the caller (OnQueued).
inline constexpr std::chrono::nanoseconds kQueueNoticeAfter = std::chrono::seconds(2);

struct Stats {
  int Size = 0;
  int MaxSize = 0;
  int InFlight = 0;
  std::vector<std::string> SessionPaths;
  int Waiting = 0;  // callers waiting for a slot
};

// What Acquire hands out. Release/Discard act at most once (the first call).
class Acquired {
 public:
  Acquired() = default;
  Acquired(HostSessionPtr session, ProcessPool* pool, std::string key)
      : Session(std::move(session)), pool_(pool), key_(std::move(key)) {}
  HostSessionPtr Session;
  void Release();
  base::Error Discard();

 private:
  ProcessPool* pool_ = nullptr;
  std::string key_;
};

// How a caller takes part in the wait for a slot.
struct AcquireWait {
  // When the caller began to wait (for example while its request queued
  // elsewhere first); the notice and the timeout count from here. Now when
  // unset. A time of the pool's clock.
  std::optional<base::Clock::time_point> Since;
  // Called at most once, on the waiting thread and outside the pool's lock,
  // when the wait has lasted over kQueueNoticeAfter; `running` is the number
  // of sessions in flight. Not called when no wait is needed.
  std::function<void(int running)> OnQueued;
  // The caller has told its user already: OnQueued is not called.
  bool Notified = false;
};

class ProcessPool {
 public:
  ProcessPool(std::shared_ptr<HostClient> client, int max_size);
  base::Result<Acquired> Acquire(const base::Ctx& ctx, const std::string& cwd, const std::string& session_path);
  base::Result<Acquired> Acquire(const base::Ctx& ctx, const std::string& cwd, const std::string& session_path,
                                 const AcquireWait& wait);
  hostclient::Stats Stats();
  void SetCloseOnIdle(bool on);
  // How long Acquire waits for a slot; zero or less fails at once when full.
  void SetQueueTimeout(std::chrono::nanoseconds timeout);
  // The clock of the waits (tests); the real one by default.
  void SetClock(std::shared_ptr<base::TimeSource> clock);
  std::shared_ptr<base::TimeSource> clock();
  base::Error Shutdown(const base::Ctx& ctx);

 private:
  friend class Acquired;
  void release(const std::string& key, const HostSessionPtr& s);
  base::Error discard(const std::string& key, const HostSessionPtr& s);

  struct pooledSession {
    std::string cwd;
    std::string sessionPath;
    HostSessionPtr session;
    int inFlight = 0;
  };
  struct waiter {
    base::CancelFunc wake;  // ends the waiter's current sleep; set while it sleeps
  };
  // Lock held. Takes an existing entry for key, counting the caller in.
  std::optional<Acquired> reuseLocked(const std::string& key);
  // Lock held. Reserves room for one more session, evicting the least
  // recently used idle one into *victim (for the caller to close) if needed;
  // false when every session is in flight.
  bool reserveLocked(HostSessionPtr* victim);
  // Lock held. Wakes the first waiter, which may now find room.
  void wakeHeadLocked();
  int inFlightLocked() const;

  std::shared_ptr<HostClient> client_;
  int maxSize_;
  bool closeOnIdle_ = false;
  std::chrono::nanoseconds queueTimeout_ = kDefaultQueueTimeout;
  std::shared_ptr<base::TimeSource> clock_ = base::RealTime();
  std::mutex mu_;
  std::map<std::string, std::list<pooledSession>::iterator> entries_;
  std::list<pooledSession> lru_;
  int opening_ = 0;            // reserved places of sessions being opened
  std::list<waiter*> waiters_;  // callers waiting for a place, in arrival order
  bool closed_ = false;
};

}  // namespace parleyd::hostclient
