#include "farhand/server/server.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/line_reader.h"
#include "farhand/server/binding.h"
#include "farhand/server/fs_methods.h"
#include "farhand/server/fsutil.h"

namespace farhand::server {

using base::Error;
using base::Json;
using base::OJson;

// Runs submitted tasks on a growing set of workers so that every request
// gets a thread of its own whenever it needs one, without paying a thread
// start per request:
//  - a task goes to an idle worker when there is one, else to a new worker
//    while there are fewer than kEagerWorkers;
//  - otherwise it waits in the queue, and a supervisor watches the workers'
//    progress: when queued tasks see no task finish for kStallTime (every
//    worker is busy with something slow), it starts new workers for them.
// So a burst of quick requests is served by a few reused workers, and slow
// requests never hold up the ones behind them for more than about
// kStallTime. Workers are kept for later requests and joined at the end.
class Server::TaskPool {
 public:
  static constexpr size_t kEagerWorkers = 4;
  static constexpr size_t kMaxWorkers = 1024;
  static constexpr size_t kSpawnPerStall = 16;
  static constexpr std::chrono::milliseconds kStallTime{2};

  TaskPool() : supervisor_([this] { Supervise(); }) {}

  ~TaskPool() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    sup_cv_.notify_all();
    supervisor_.join();
    for (std::thread& t : workers_) t.join();
  }

  void Submit(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(std::move(task));
    in_flight_++;
    if (idle_ > signaled_) {
      signaled_++;
      cv_.notify_one();
    } else if (workers_.size() < kEagerWorkers) {
      workers_.emplace_back([this] { Work(); });
    } else {
      sup_cv_.notify_one();
    }
  }

  // Blocks until every submitted task has finished.
  void WaitIdle() {
    std::unique_lock<std::mutex> lock(mu_);
    done_cv_.wait(lock, [this] { return in_flight_ == 0; });
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      while (tasks_.empty() && !stop_) {
        idle_++;
        cv_.wait(lock);
        idle_--;
        if (signaled_ > 0) signaled_--;
      }
      if (tasks_.empty()) return;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      completed_++;
      if (--in_flight_ == 0) done_cv_.notify_all();
    }
  }

  void Supervise() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      if (tasks_.empty()) {
        sup_cv_.wait(lock);
        continue;
      }
      uint64_t seen = completed_;
      sup_cv_.wait_for(lock, kStallTime);
      if (stop_ || tasks_.empty() || completed_ != seen || idle_ > signaled_) continue;
      size_t n = std::min({tasks_.size(), kSpawnPerStall, kMaxWorkers - std::min(kMaxWorkers, workers_.size())});
      for (size_t i = 0; i < n; i++) workers_.emplace_back([this] { Work(); });
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;      // workers wait for tasks
  std::condition_variable sup_cv_;  // the supervisor waits for a backlog
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> workers_;
  size_t idle_ = 0;      // workers waiting for a task
  size_t signaled_ = 0;  // idle workers already woken for a queued task
  size_t in_flight_ = 0;
  uint64_t completed_ = 0;
  bool stop_ = false;
  std::thread supervisor_;  // last: started after the members it uses
};

namespace {

// Writes all of data; errors are ignored, as the protocol wants. A
// non-blocking output is waited for with poll(2).
void WriteFully(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n >= 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      struct pollfd p = {fd, POLLOUT, 0};
      poll(&p, 1, -1);
      continue;
    }
    return;
  }
}

MethodResult Hello(const std::string& home, const Json& raw) {
  if (Error err = RequireObjectOrAbsent(raw)) return err;
  OJson out = OJson::object();
#if defined(__x86_64__)
  out["arch"] = "amd64";
#elif defined(__aarch64__)
  out["arch"] = "arm64";
#else
  out["arch"] = "unknown";
#endif
  out["home"] = home;
  out["os"] = "linux";
  out["pid"] = static_cast<int64_t>(getpid());
  out["protocolVersion"] = kProtocolVersion;
  return out;
}

}  // namespace

std::optional<protocol::Request> ParseRequest(const std::string& line) {
  base::Result<Json> parsed = base::ParseJSON(line);
  if (!parsed.ok()) return std::nullopt;
  const Json& j = *parsed;
  protocol::Request req;
  if (j.is_null()) return req;  // decodes into the zero request
  if (!j.is_object()) return std::nullopt;
  if (auto it = j.find("id"); it != j.end() && !it->is_null()) {
    if (it->is_number_unsigned()) {
      req.ID = it->get<uint64_t>();
    } else if (it->is_number_integer() && it->get<int64_t>() >= 0) {
      req.ID = static_cast<uint64_t>(it->get<int64_t>());
    } else {
      return std::nullopt;
    }
  }
  if (auto it = j.find("method"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    req.Method = it->get<std::string>();
  }
  if (auto it = j.find("params"); it != j.end()) {
    req.HasParams = true;
    req.Params = *it;
  }
  return req;
}

OJson ResponseJson(uint64_t id, MethodResult outcome) {
  protocol::Response resp;
  resp.ID = id;
  if (outcome.ok()) {
    resp.Result = std::move(outcome).value();
  } else {
    resp.Error = protocol::ToProtocolError(outcome.error());
  }
  return protocol::ToJson(std::move(resp));
}

Server::Server(ServerOptions options) : options_(std::move(options)) {
  NotifySink notify = [this](const std::string& method, OJson params) {
    Send(protocol::ToJson(protocol::Notification{method, std::move(params)}));
  };
  watcher_ = std::make_unique<Watcher>(options_.watch_interval, [notify](const std::string& path) {
    OJson params = OJson::object();
    params["path"] = path;
    notify("watch.changed", std::move(params));
  });
  std::string home = options_.home;
  methods_["hello"] = [home](const Json& raw) { return Hello(home, raw); };
  RegisterFsMethods(methods_);
  RegisterWatchMethods(methods_, watcher_.get());
  ModuleContext ctx{options_.state_dir, notify};
  for (const Module& module : options_.modules) {
    if (std::function<void()> hook = module(methods_, ctx)) shutdown_hooks_.push_back(std::move(hook));
  }
}

Server::~Server() { watcher_->Stop(); }

void Server::Send(const OJson& message) {
  std::string line = base::EncodeJSON(message, base::JsonOptions{.html_safe = true});
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(write_mu_);
  if (out_fd_ < 0) return;
  WriteFully(out_fd_, line);
}

std::optional<OJson> Server::Handle(const std::string& line) {
  std::optional<protocol::Request> req = ParseRequest(line);
  if (!req) return std::nullopt;
  auto it = methods_.find(req->Method);
  if (it == methods_.end()) {
    return ResponseJson(req->ID, protocol::Errorf(protocol::kENOSYS, "unknown method: " + req->Method));
  }
  return ResponseJson(req->ID, it->second(req->Params));
}

Error Server::Serve(int in_fd, int out_fd) {
  {
    std::lock_guard<std::mutex> lock(write_mu_);
    out_fd_ = out_fd;
  }
  Error result;
  {
    TaskPool pool;
    base::LineReader reader(in_fd, kMaxLine);
    base::Ctx ctx = base::Background();
    for (;;) {
      base::Result<std::string> line = reader.ReadLine(ctx);
      if (!line.ok()) {
        if (!line.error().Is(base::EndOfFile())) result = line.error();
        break;
      }
      if (line->empty()) continue;
      pool.Submit([this, text = std::move(*line)] {
        if (std::optional<OJson> resp = Handle(text)) Send(*resp);
      });
    }
    pool.WaitIdle();
  }
  for (const std::function<void()>& hook : shutdown_hooks_) hook();
  watcher_->Stop();
  {
    std::lock_guard<std::mutex> lock(write_mu_);
    out_fd_ = -1;
  }
  return result;
}

base::Result<std::string> ResolveStateDir() {
  const char* dir = getenv("ORLIX_HELPER_STATE_DIR");
  if (dir && *dir) return std::string(dir);
  const char* home = getenv("HOME");
  if (!home || !*home) return Error::New("$HOME is not defined");
  return CleanPath(std::string(home) + "/.cache/orlix/helper/state");
}

}  // namespace farhand::server
