// Watcher is the polling path watcher: it remembers a fingerprint of every
// subscribed directory (one level deep) and, on a scanning thread that wakes
// every interval, reports each path whose fingerprint changed through the
// change callback. A directory that disappears has the fingerprint "!missing",
// so it is reported once when it goes and once when it comes back.
//
// Thread safety: Subscribe, Unsubscribe and Stop may be called from any
// thread. The subscription map is guarded by a mutex that is never held while
// a directory is read or the callback runs; the callback runs on the scanning
// thread. Stop is idempotent and joins the scanning thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "farhand/server/method.h"

namespace farhand::server {

// The fingerprint of a directory: one line per entry whose metadata can be
// read (name, NUL, mode, NUL, size, NUL, modification time in nanoseconds),
// sorted and joined by line feeds. Errors are mapped file-system errors.
base::Result<std::string> Fingerprint(const std::string& dir);

class Watcher {
 public:
  using ChangeFn = std::function<void(const std::string& path)>;
  static constexpr std::chrono::milliseconds kDefaultInterval{500};

  // A zero or negative interval means kDefaultInterval.
  Watcher(std::chrono::nanoseconds interval, ChangeFn on_change);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Stores the directory's current fingerprint under path (replacing any
  // earlier one) and starts the scanning thread on the first success.
  base::Error Subscribe(const std::string& path);
  void Unsubscribe(const std::string& path);
  // Ends the scanning thread; later subscriptions no longer start it.
  void Stop();
  // One scan of every subscribed path, as the scanning thread does it.
  void ScanOnce();

 private:
  void Run();

  const std::chrono::nanoseconds interval_;
  const ChangeFn on_change_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> watched_;
  bool started_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

// Registers watch.subscribe and watch.unsubscribe on watcher, which the
// bindings keep alive.
void RegisterWatchMethods(MethodTable& table, std::shared_ptr<Watcher> watcher);

}  // namespace farhand::server
