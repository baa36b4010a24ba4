#include "farhand/server/server.h"

#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/line_reader.h"
#include "base/path.h"
#include "farhand/os/fsutil.h"
#include "farhand/server/binding.h"

namespace farhand::server {

using base::Error;
using base::Json;
using base::OJson;

namespace {

constexpr size_t kReadChunk = 256 * 1024;
// A read buffer larger than this is released once it has been consumed.
constexpr size_t kKeepInput = 1 << 20;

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

// The reading thread's answers, gathered without locking and handed to the
// output in one piece when no complete request is waiting (or once 64 KiB
// have gathered). Answers from any other thread (a request that moved to the
// pool) go straight to the output.
class Server::BatchSink : public Sink {
 public:
  explicit BatchSink(OutputWriter* out) : out_(out), owner_(std::this_thread::get_id()) {}
  void WriteLines(std::string lines) override {
    if (std::this_thread::get_id() != owner_) return out_->WriteLines(std::move(lines));
    batch_ += lines;
    if (batch_.size() >= kBatch) Flush();
  }
  std::unique_ptr<Lease> Exclusive() override {
    if (std::this_thread::get_id() == owner_) Flush();
    return out_->Exclusive();
  }
  // Reading thread only.
  void Flush() {
    if (batch_.empty()) return;
    std::string lines;
    lines.swap(batch_);
    out_->WriteLines(std::move(lines));
    batch_.reserve(kBatch + 4096);
  }

 private:
  static constexpr size_t kBatch = 64 * 1024;
  OutputWriter* out_;
  const std::thread::id owner_;
  std::string batch_;
};

std::optional<protocol::Request> ParseRequest(std::string_view line) {
  base::Result<Json> parsed = base::ParseJSON(line);
  if (!parsed.ok()) return std::nullopt;
  Json& j = *parsed;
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
    req.Method = std::move(it->get_ref<std::string&>());
  }
  if (auto it = j.find("params"); it != j.end()) {
    req.HasParams = true;
    req.Params = std::move(*it);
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
  pool_ = std::make_unique<WorkerPool>(options_.workers > 0 ? options_.workers : 1);
  NotifySink notify = [this](const std::string& method, OJson params) { Send(method, params); };
  std::string home = options_.home;
  methods_["hello"] = Simple([home](const Json& raw) { return Hello(home, raw); }, Dispatch::kInline);
  ModuleContext ctx{options_.state_dir, notify, pool_.get()};
  for (const Module& module : options_.modules) {
    if (std::function<void()> hook = module(methods_, ctx)) shutdown_hooks_.push_back(std::move(hook));
  }
}

Server::~Server() {
  // Module state (terminals, the watcher) may still post notifications while
  // the pool drains; they are dropped once serving has ended.
  pool_.reset();
}

void Server::Send(const std::string& method, const OJson& params) {
  std::string line = NotificationLine(method, params);
  std::shared_lock<std::shared_mutex> lock(out_mu_);
  if (out_) out_->WriteLines(std::move(line));
}

void Server::Finished() {
  std::lock_guard<std::mutex> lock(flight_mu_);
  in_flight_--;
  flight_cv_.notify_all();
}

void Server::WaitInFlightBelow(size_t n) {
  std::unique_lock<std::mutex> lock(flight_mu_);
  flight_cv_.wait(lock, [&] { return in_flight_ < n; });
}

void Server::HandleLine(std::string_view line) {
  std::optional<protocol::Request> req;
  try {
    req = ParseRequest(line);
  } catch (...) {
    return;  // a line that cannot even be decoded gets no answer
  }
  if (!req) return;
  Sink* out = batch_;  // Serve's own; stable while serving
  auto it = methods_.find(req->Method);
  if (it == methods_.end()) {
    out->WriteLines(ResponseLine(req->ID, protocol::Errorf(protocol::kENOSYS, "unknown method: " + req->Method)));
    return;
  }
  {
    std::unique_lock<std::mutex> lock(flight_mu_);
    if (in_flight_ >= options_.max_in_flight) {
      // Pausing: what has been answered goes out first.
      lock.unlock();
      batch_->Flush();
      WaitInFlightBelow(options_.max_in_flight);
    }
  }
  {
    std::lock_guard<std::mutex> lock(flight_mu_);
    in_flight_++;
  }
  const MethodSpec* spec = &it->second;
  if (spec->dispatch == Dispatch::kInline) {
    Call call(req->ID, out, [this] { Finished(); });
    RunGuarded(*spec, req->Params, call);
    return;
  }
  Call call(req->ID, out_, [this] { Finished(); });
  pool_->Post([spec, params = std::move(req->Params), call] { RunGuarded(*spec, params, call); });
}

Error Server::Serve(int in_fd, int out_fd) {
  OutputWriter out(out_fd, options_.output_high_water);
  BatchSink batch(&out);
  batch_ = &batch;
  {
    std::unique_lock<std::shared_mutex> lock(out_mu_);
    out_ = &out;
  }
  Error result;
  std::string buf;
  size_t start = 0;    // first byte of the next line
  size_t scanned = 0;  // buf[start, scanned) holds no line feed
  bool trim_due = false;
  for (;;) {
    // Every complete line waiting in the buffer is handled first.
    const char* nl = static_cast<const char*>(memchr(buf.data() + scanned, '\n', buf.size() - scanned));
    if (nl) {
      size_t end = static_cast<size_t>(nl - buf.data());
      if (end - start + 1 > kMaxLine) {
        result = base::LineTooLong();
        break;
      }
      std::string_view line(buf.data() + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = scanned = end + 1;
      if (!line.empty()) {
        HandleLine(line);
        trim_due = true;
      }
      continue;
    }
    scanned = buf.size();
    batch.Flush();  // no complete request is waiting
    if (buf.size() - start >= kMaxLine) {
      result = base::LineTooLong();
      break;
    }
    // Keep the unfinished line at the front of the buffer.
    if (start > 0) {
      if (start == buf.size() && buf.capacity() > kKeepInput) {
        std::string().swap(buf);
      } else {
        buf.erase(0, start);
      }
      scanned -= start;
      start = 0;
    }
    // Once nothing has arrived for a while and nothing is running, the
    // memory of the last burst goes back to the system.
    if (trim_due) {
      struct pollfd p = {in_fd, POLLIN, 0};
      int pr = ::poll(&p, 1, static_cast<int>(options_.trim_after.count()));
      if (pr == 0) {
        std::unique_lock<std::mutex> lock(flight_mu_);
        if (in_flight_ == 0) {
          lock.unlock();
          ::malloc_trim(0);
          trim_due = false;
        }
        continue;
      }
    }
    size_t have = buf.size();
    buf.resize(have + kReadChunk);
    ssize_t n = ::read(in_fd, buf.data() + have, kReadChunk);
    buf.resize(have + static_cast<size_t>(n > 0 ? n : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        struct pollfd p = {in_fd, POLLIN, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      result = base::SysError("read", errno);
      break;
    }
    if (n == 0) {
      // A last line without a line feed is still a request.
      std::string_view line(buf.data() + start, buf.size() - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty()) HandleLine(line);
      break;
    }
  }
  std::string().swap(buf);
  batch.Flush();
  WaitInFlightBelow(1);
  for (const std::function<void()>& hook : shutdown_hooks_) hook();
  // Closing first releases any sender waiting for room; the queued lines are
  // still written.
  out.Close();
  {
    std::unique_lock<std::shared_mutex> lock(out_mu_);
    out_ = nullptr;
  }
  return result;
}

base::Result<std::string> ResolveStateDir() {
  const char* dir = getenv("ORLIX_HELPER_STATE_DIR");
  if (dir && *dir) return std::string(dir);
  const char* home = getenv("HOME");
  if (!home || !*home) return Error::New("$HOME is not defined");
  return base::Clean(std::string(home) + "/.cache/orlix/helper/state");
}

}  // namespace farhand::server
