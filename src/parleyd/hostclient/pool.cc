#include "parleyd/hostclient/pool.h"

#include <algorithm>
#include <utility>

namespace parleyd::hostclient {

const base::Error& ErrAllSessionsInFlight() {
  static const base::Error* e = new base::Error(base::Error::New("all sessions in flight"));
  return *e;
}

namespace {
const base::Error& errPoolShutDown() {
  static const base::Error* e = new base::Error(base::Error::New("hostclient: pool is shut down"));
  return *e;
}

base::Error errPoolFull() {
  return base::Error::Wrap("hostclient: pool full and no idle session to evict", ErrAllSessionsInFlight());
}
}  // namespace

void Acquired::Release() {
  ProcessPool* pool = std::exchange(pool_, nullptr);
  if (pool != nullptr) pool->release(key_, Session);
}

base::Error Acquired::Discard() {
  ProcessPool* pool = std::exchange(pool_, nullptr);
  if (pool == nullptr) return base::Error();
  return pool->discard(key_, Session);
}

ProcessPool::ProcessPool(std::shared_ptr<HostClient> client, int max_size)
    : client_(std::move(client)), maxSize_(max_size < 1 ? 1 : max_size) {}

std::optional<Acquired> ProcessPool::reuseLocked(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  it->second->inFlight++;
  lru_.splice(lru_.begin(), lru_, it->second);
  return Acquired(it->second->session, this, key);
}

bool ProcessPool::reserveLocked(HostSessionPtr* victim) {
  if (static_cast<int>(entries_.size()) + opening_ >= maxSize_) {
    // Evict the least recently used idle session. Its place stays reserved
    // for the caller, who closes it outside the lock before opening another,
    // so the bound on processes holds while other callers go on.
    bool evicted = false;
    for (auto e = lru_.end(); e != lru_.begin();) {
      --e;
      if (e->inFlight == 0) {
        *victim = e->session;
        entries_.erase(e->sessionPath);
        lru_.erase(e);
        evicted = true;
        break;
      }
    }
    if (!evicted) return false;
  }
  opening_++;
  return true;
}

void ProcessPool::wakeHeadLocked() {
  if (!waiters_.empty() && waiters_.front()->wake) waiters_.front()->wake();
}

int ProcessPool::inFlightLocked() const {
  int n = opening_;
  for (const auto& p : lru_) n += p.inFlight;
  return n;
}

base::Result<Acquired> ProcessPool::Acquire(const base::Ctx& ctx, const std::string& cwd,
                                            const std::string& session_path) {
  return Acquire(ctx, cwd, session_path, AcquireWait{});
}

base::Result<Acquired> ProcessPool::Acquire(const base::Ctx& ctx, const std::string& cwd,
                                            const std::string& session_path, const AcquireWait& wait) {
  HostSessionPtr victim;  // evicted for this caller; closed before the open
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_) return errPoolShutDown();
    if (auto reused = reuseLocked(session_path)) return std::move(*reused);
    if (!waiters_.empty() || !reserveLocked(&victim)) {
      // Full: wait for a place behind the callers that came first.
      const std::shared_ptr<base::TimeSource> clock = clock_;
      const base::Clock::time_point since = wait.Since.value_or(clock->Now());
      const base::Clock::time_point deadline = since + queueTimeout_;
      const base::Clock::time_point noticeAt = since + kQueueNoticeAfter;
      bool notified = wait.Notified || !wait.OnQueued;
      waiter self;
      auto pos = waiters_.insert(waiters_.end(), &self);
      auto leave = [&] {
        bool wasHead = waiters_.begin() == pos;
        waiters_.erase(pos);
        if (wasHead) wakeHeadLocked();
      };
      for (;;) {
        if (closed_) {
          leave();
          return errPoolShutDown();
        }
        if (auto reused = reuseLocked(session_path)) {
          leave();
          return std::move(*reused);
        }
        if (waiters_.front() == &self && reserveLocked(&victim)) {
          leave();
          break;
        }
        if (ctx->Done()) {
          leave();
          return ctx->Err();
        }
        const base::Clock::time_point now = clock->Now();
        if (now >= deadline) {
          leave();
          return errPoolFull();
        }
        if (!notified && now >= noticeAt) {
          notified = true;
          int running = inFlightLocked();
          lock.unlock();
          wait.OnQueued(running);
          lock.lock();
          continue;
        }
        const base::Clock::time_point until = notified ? deadline : std::min(noticeAt, deadline);
        // The sleep's context is made under the lock, so a wake-up between
        // here and the sleep is not lost.
        auto [sctx, wake] = base::WithCancel(ctx);
        self.wake = wake;
        lock.unlock();
        (void)clock->Sleep(sctx, until - now);
        lock.lock();
        self.wake = nullptr;
        wake();
      }
    }
  }

  // A place is reserved (opening_); it turns into the entry or is given back.
  if (victim) (void)victim->Close();  // an eviction's close error is ignored
  base::Result<HostSessionPtr> opened = client_->OpenSession(ctx, cwd, session_path);
  if (!opened.ok()) {
    std::lock_guard<std::mutex> lock(mu_);
    opening_--;
    wakeHeadLocked();
    return opened.error();
  }
  HostSessionPtr session = std::move(opened.value());
  std::string key = session->SessionPath();
  if (key.empty()) key = session_path;

  HostSessionPtr duplicate;
  base::Result<Acquired> result = base::Error();
  {
    std::lock_guard<std::mutex> lock(mu_);
    opening_--;
    auto it = entries_.find(key);
    if (!closed_ && it != entries_.end()) {
      duplicate = session;
      it->second->inFlight++;
      lru_.splice(lru_.begin(), lru_, it->second);
      result = Acquired(it->second->session, this, key);
      wakeHeadLocked();
    } else if (closed_) {
      duplicate = session;
      result = base::Error::New("hostclient: pool was shut down during open");
    } else {
      lru_.push_front(pooledSession{cwd, key, session, 1});
      entries_[key] = lru_.begin();
      result = Acquired(session, this, key);
    }
  }
  if (duplicate) (void)duplicate->Close();
  return result;
}

void ProcessPool::release(const std::string& key, const HostSessionPtr& s) {
  HostSessionPtr toClose;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    // A different object under the key means ours was dropped and the key
    // reused; the release is not ours to count.
    if (it->second->session != s) return;
    if (it->second->inFlight > 0) it->second->inFlight--;
    lru_.splice(lru_.begin(), lru_, it->second);
    if (it->second->inFlight == 0) {
      if (closeOnIdle_) {
        toClose = it->second->session;
        lru_.erase(it->second);
        entries_.erase(it);
      }
      wakeHeadLocked();  // an idle session can be evicted, a closed one left room
    }
  }
  if (toClose) (void)toClose->Close();
}

base::Error ProcessPool::discard(const std::string& key, const HostSessionPtr& s) {
  HostSessionPtr toClose;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second->session != s) return base::Error();
    toClose = it->second->session;
    lru_.erase(it->second);
    entries_.erase(it);
    wakeHeadLocked();
  }
  return toClose->Close();
}

hostclient::Stats ProcessPool::Stats() {
  std::lock_guard<std::mutex> lock(mu_);
  hostclient::Stats st;
  st.Size = static_cast<int>(entries_.size());
  st.MaxSize = maxSize_;
  for (const auto& p : lru_) st.InFlight += p.inFlight;
  for (const auto& [key, it] : entries_) st.SessionPaths.push_back(key);
  st.Waiting = static_cast<int>(waiters_.size());
  return st;
}

void ProcessPool::SetCloseOnIdle(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  closeOnIdle_ = on;
}

void ProcessPool::SetQueueTimeout(std::chrono::nanoseconds timeout) {
  std::lock_guard<std::mutex> lock(mu_);
  queueTimeout_ = timeout;
}

void ProcessPool::SetClock(std::shared_ptr<base::TimeSource> clock) {
  std::lock_guard<std::mutex> lock(mu_);
  clock_ = clock ? std::move(clock) : base::RealTime();
}

std::shared_ptr<base::TimeSource> ProcessPool::clock() {
  std::lock_guard<std::mutex> lock(mu_);
  return clock_;
}

base::Error ProcessPool::Shutdown(const base::Ctx& /*ctx*/) {
  std::list<pooledSession> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return base::Error();
    closed_ = true;
    all.swap(lru_);
    entries_.clear();
    for (waiter* w : waiters_) {
      if (w->wake) w->wake();
    }
  }
  base::Error first;
  for (auto& p : all) {
    base::Error err = p.session->Close();
    if (err && !first) first = err;
  }
  return first;
}

}  // namespace parleyd::hostclient
