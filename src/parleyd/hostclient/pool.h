// ProcessPool keeps agent sessions keyed by session file, hands them out to
// callers, counts in-flight users, evicts the least recently used idle session
// when full, optionally closes a session as soon as nobody uses it, and closes
// everything at Shutdown.
//
// Thread safety: all operations are thread-safe (one mutex). A session's close
// never calls back into the pool.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "parleyd/hostclient/hostclient.h"

namespace parleyd::hostclient {

class ProcessPool;

// The sentinel wrapped by Acquire when the pool is full and every session is
// in use: "all sessions in flight".
const base::Error& ErrAllSessionsInFlight();

struct Stats {
  int Size = 0;
  int MaxSize = 0;
  int InFlight = 0;
  std::vector<std::string> SessionPaths;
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

class ProcessPool {
 public:
  ProcessPool(std::shared_ptr<HostClient> client, int max_size);
  base::Result<Acquired> Acquire(const base::Ctx& ctx, const std::string& cwd, const std::string& session_path);
  hostclient::Stats Stats();
  void SetCloseOnIdle(bool on);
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
  std::shared_ptr<HostClient> client_;
  int maxSize_;
  bool closeOnIdle_ = false;
  std::mutex mu_;
  std::map<std::string, std::list<pooledSession>::iterator> entries_;
  std::list<pooledSession> lru_;
  bool closed_ = false;
};

}  // namespace parleyd::hostclient
