#include "farhand/fs/watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "farhand/server/binding.h"
#include "farhand/os/fsutil.h"

namespace farhand::server {

base::Result<std::string> Fingerprint(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return MapFsError(errno, "open", dir);
  std::vector<DirItem> items;
  int e = ListDirFd(fd, &items);
  if (e != 0) {
    close(fd);
    return MapFsError(e, "readdirent", dir);
  }
  std::vector<std::string> lines;
  lines.reserve(items.size());
  for (const DirItem& item : items) {
    struct stat st;
    if (fstatat(fd, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    int64_t mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    std::string line = item.name;
    line += '\0';
    line += std::to_string(st.st_mode);
    line += '\0';
    line += std::to_string(static_cast<int64_t>(st.st_size));
    line += '\0';
    line += std::to_string(mtime_ns);
    lines.push_back(std::move(line));
  }
  close(fd);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

Watcher::Watcher(std::chrono::nanoseconds interval, ChangeFn on_change)
    : interval_(interval > std::chrono::nanoseconds::zero() ? interval : kDefaultInterval),
      on_change_(std::move(on_change)) {}

Watcher::~Watcher() { Stop(); }

base::Error Watcher::Subscribe(const std::string& path) {
  base::Result<std::string> fp = Fingerprint(path);
  if (!fp.ok()) return fp.error();
  std::lock_guard<std::mutex> lock(mu_);
  watched_[path] = std::move(*fp);
  if (!started_ && !stopped_) {
    started_ = true;
    thread_ = std::thread([this] { Run(); });
  }
  return base::Error();
}

void Watcher::Unsubscribe(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  watched_.erase(path);
}

void Watcher::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  // Only the first caller finds the thread joinable; Stop is not called
  // concurrently with itself by the server.
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

void Watcher::ScanOnce() {
  std::vector<std::string> paths;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [path, fp] : watched_) paths.push_back(path);
  }
  for (const std::string& path : paths) {
    base::Result<std::string> fp = Fingerprint(path);
    std::string now = fp.ok() ? std::move(*fp) : std::string("!missing");
    bool changed = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = watched_.find(path);
      if (it == watched_.end()) continue;
      changed = it->second != now;
      it->second = std::move(now);
    }
    if (changed && on_change_) on_change_(path);
  }
}

void Watcher::Run() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point next = Clock::now() + interval_;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (cv_.wait_until(lock, next, [this] { return stopped_; })) return;
    }
    ScanOnce();
    next += interval_;
    // Ticks missed while a scan was slow are dropped.
    Clock::time_point now = Clock::now();
    if (next <= now) next = now + interval_;
  }
}

void RegisterWatchMethods(MethodTable& table, std::shared_ptr<Watcher> watcher) {
  table["watch.subscribe"] = Simple([watcher](const base::Json& raw) -> MethodResult {
    std::string path;
    ParamReader r(raw);
    r.String("path", &path);
    if (r.error()) return r.error();
    if (base::Error err = CheckAbsolute(path)) return err;
    if (base::Error err = watcher->Subscribe(path)) return err;
    return base::OJson::object();
  });
  table["watch.unsubscribe"] = Simple(
      [watcher](const base::Json& raw) -> MethodResult {
    std::string path;
    ParamReader r(raw);
    r.String("path", &path);
    if (r.error()) return r.error();
    watcher->Unsubscribe(path);
    return base::OJson::object();
      },
      Dispatch::kInline);
}

}  // namespace farhand::server
