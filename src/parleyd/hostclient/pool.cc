#include "parleyd/hostclient/pool.h"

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

base::Result<Acquired> ProcessPool::Acquire(const base::Ctx& ctx, const std::string& cwd,
                                            const std::string& session_path) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return errPoolShutDown();
    auto it = entries_.find(session_path);
    if (it != entries_.end()) {
      it->second->inFlight++;
      lru_.splice(lru_.begin(), lru_, it->second);
      return Acquired(it->second->session, this, session_path);
    }
    if (static_cast<int>(entries_.size()) >= maxSize_) {
      // Evict the least recently used idle session; its close runs under the
      // lock so the bound holds once this returns.
      bool evicted = false;
      for (auto e = lru_.end(); e != lru_.begin();) {
        --e;
        if (e->inFlight == 0) {
          HostSessionPtr victim = e->session;
          entries_.erase(e->sessionPath);
          lru_.erase(e);
          (void)victim->Close();
          evicted = true;
          break;
        }
      }
      if (!evicted) return base::Error::Wrap("hostclient: pool full and no idle session to evict", ErrAllSessionsInFlight());
    }
  }

  base::Result<HostSessionPtr> opened = client_->OpenSession(ctx, cwd, session_path);
  if (!opened.ok()) return opened.error();
  HostSessionPtr session = std::move(opened.value());
  std::string key = session->SessionPath();
  if (key.empty()) key = session_path;

  HostSessionPtr duplicate;
  base::Result<Acquired> result = base::Error();
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(key);
    if (!closed_ && it != entries_.end()) {
      duplicate = session;
      it->second->inFlight++;
      lru_.splice(lru_.begin(), lru_, it->second);
      result = Acquired(it->second->session, this, key);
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
    if (closeOnIdle_ && it->second->inFlight == 0) {
      toClose = it->second->session;
      lru_.erase(it->second);
      entries_.erase(it);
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
  return st;
}

void ProcessPool::SetCloseOnIdle(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  closeOnIdle_ = on;
}

base::Error ProcessPool::Shutdown(const base::Ctx& /*ctx*/) {
  std::list<pooledSession> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return base::Error();
    closed_ = true;
    all.swap(lru_);
    entries_.clear();
  }
  base::Error first;
  for (auto& p : all) {
    base::Error err = p.session->Close();
    if (err && !first) first = err;
  }
  return first;
}

}  // namespace parleyd::hostclient
