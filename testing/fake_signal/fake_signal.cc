#include "testing/fake_signal/fake_signal.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/fd.h"
#include "base/file.h"
#include "base/line_reader.h"
#include "base/path.h"

namespace fake_signal {

namespace {

using base::Json;

// Standard padded base64; false when malformed.
bool Base64Decode(std::string_view in, std::string* out) {
  if (in.size() % 4 != 0) return false;
  out->assign(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out->data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return false;
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') pad++;
  if (in.size() > 1 && in[in.size() - 2] == '=') pad++;
  out->resize(static_cast<size_t>(n) - pad);
  return true;
}

std::string QueryValue(const std::string& query, const std::string& key) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string kv = query.substr(pos, amp - pos);
    if (kv.rfind(key + "=", 0) == 0) return kv.substr(key.size() + 1);
    pos = amp + 1;
  }
  return "";
}

Json RPCError(int code, const std::string& message) {
  return Json{{"code", code}, {"message", message}, {"data", nullptr}};
}

}  // namespace

struct FakeSignalDaemon::Conn {
  explicit Conn(int f) : fd(f) {}
  ~Conn() { ::close(fd); }
  int fd;
  std::mutex write_mu;
  bool subscribed = false;
  int subscription = 0;
  bool closed = false;  // under the daemon's mu_
  base::LineReader reader{fd, 8u << 20, 4096};
  bool Write(const std::string& line) {
    std::lock_guard<std::mutex> lock(write_mu);
    return !base::WriteAll(fd, line + "\n", base::Background());
  }
};

FakeSignalDaemon::FakeSignalDaemon(Options opts)
    : opts_(std::move(opts)),
      server_([this](const fake_telegram::HttpRequest& req, fake_telegram::ResponseWriter& w) { Handle(req, w); }) {}

FakeSignalDaemon::~FakeSignalDaemon() { Stop(); }

base::Error FakeSignalDaemon::Start(int port) { return server_.Start(port); }

void FakeSignalDaemon::Stop() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    conns = conns_;
  }
  cv_.notify_all();
  server_.Stop();
  if (stop_wake_) stop_wake_->Wake();
  if (accept_thread_.joinable()) accept_thread_.join();
  for (auto& c : conns) {
    ::shutdown(c->fd, SHUT_RDWR);
    c->reader.Interrupt();
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    threads.swap(conn_threads_);
  }
  for (auto& t : threads) t.join();
  std::lock_guard<std::mutex> lock(mu_);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(socket_path_.c_str());
  }
}

base::Error FakeSignalDaemon::ServeSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return base::Error::New("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = base::SocketCloexec(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return base::SysError("socket", errno);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    return base::SysError("listen " + path, e);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    socket_path_ = path;
    listen_fd_ = fd;
  }
  stop_wake_ = std::make_unique<base::WakeFd>();
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return base::Error();
}

void FakeSignalDaemon::AcceptLoop() {
  for (;;) {
    struct pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_wake_->fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int fd = base::AcceptCloexec(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    auto c = std::make_shared<Conn>(fd);
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    conns_.push_back(c);
    accepted_++;
    conn_threads_.emplace_back([this, c] { ServeConn(c); });
    cv_.notify_all();
  }
}

void FakeSignalDaemon::ServeConn(std::shared_ptr<Conn> c) {
  {
    // In the default mode a new client gets what arrives from now on.
    std::lock_guard<std::mutex> lock(mu_);
    DeliverLocked();
  }
  for (;;) {
    auto line = c->reader.ReadLine(base::Background());
    if (!line.ok()) break;
    bool reply = true;
    Json answer = AnswerLine(c, *line, &reply);
    if (reply && !c->Write(answer.dump())) break;
    std::lock_guard<std::mutex> lock(mu_);
    DeliverLocked();  // a new subscriber takes what waited
  }
  std::lock_guard<std::mutex> lock(mu_);
  c->closed = true;
  conns_.erase(std::remove(conns_.begin(), conns_.end(), c), conns_.end());
  cv_.notify_all();
}

Json FakeSignalDaemon::EventJson(const Json& envelope) const {
  return Json{{"envelope", envelope}, {"account", opts_.account}};
}

void FakeSignalDaemon::DeliverLocked() {
  if (listen_fd_ < 0 || muted_) return;  // HTTP only: the event streams take the queue; or hung
  const bool manual = opts_.receive_mode == "manual";
  while (!queue_.empty()) {
    Event& ev = queue_.front();
    bool delivered = false;
    for (auto& c : conns_) {
      if (c->closed || (manual && !c->subscribed)) continue;
      std::string line;
      if (ev.raw) {
        line = ev.text;
      } else if (manual) {
        line = Json{{"jsonrpc", "2.0"},
                    {"method", "receive"},
                    {"params", {{"subscription", c->subscription}, {"result", EventJson(ev.envelope)}}}}
                   .dump();
      } else {
        line = Json{{"jsonrpc", "2.0"}, {"method", "receive"}, {"params", EventJson(ev.envelope)}}.dump();
      }
      if (c->Write(line)) {
        delivered = true;
        if (manual) break;  // one subscriber takes it
      } else {
        c->closed = true;
      }
    }
    if (!delivered) {
      if (manual) return;  // waits on the server for a subscriber
      lost_++;             // received with nobody listening: gone
    }
    queue_.pop_front();
    cv_.notify_all();
  }
}

Json FakeSignalDaemon::AnswerLine(const std::shared_ptr<Conn>& c, const std::string& line, bool* reply) {
  Json out = {{"jsonrpc", "2.0"}, {"id", nullptr}};
  auto parsed = base::ParseJSON(line);
  if (!parsed.ok() || !parsed->is_object()) {
    out["error"] = RPCError(-32700, "Unexpected character: was expecting double-quote to start field name");
    return out;
  }
  out["id"] = parsed->value("id", Json());
  if (!parsed->contains("method") || !(*parsed)["method"].is_string()) {
    out["error"] = RPCError(-32600, "method field must be set");
    return out;
  }
  const std::string method = (*parsed)["method"];
  Json params = parsed->value("params", Json::object());
  Json error;
  Json result;
  bool muted = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    muted = muted_;
    if (method == "subscribeReceive") subscribe_requests_++;
  }
  if (method.rfind("fake", 0) == 0) {
    result = Control(method, params, &error);
  } else if (muted) {
    *reply = false;  // a hung daemon: the request is never answered
    return out;
  } else if (method == "subscribeReceive") {
    std::lock_guard<std::mutex> lock(mu_);
    if (opts_.receive_mode != "manual") {
      error = RPCError(-32603, "Receive command cannot be used if messages are already being received.");
    } else {
      c->subscribed = true;
      c->subscription = subscriptions_++;
      result = c->subscription;
    }
    cv_.notify_all();
  } else {
    RPCCall call;
    call.method = method;
    call.params = params;
    result = Answer(method, params, &call, &error);
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = fail_next_.find(method); it != fail_next_.end() && error.is_null()) {
      error = RPCError(it->second.first, it->second.second);
      fail_next_.erase(it);
    }
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }
  if (!error.is_null()) {
    out["error"] = error;
  } else {
    out["result"] = result;
  }
  return out;
}

Json FakeSignalDaemon::Control(const std::string& method, const Json& params, Json* error) {
  if (method == "fakePush") {
    if (params.contains("files")) {
      for (auto it = params["files"].begin(); it != params["files"].end(); ++it) {
        std::string data;
        if (!Base64Decode(it.value().get<std::string>(), &data) || base::MakeDirs(opts_.attachments_dir, 0700) ||
            base::WriteFileAtomic(base::Join(opts_.attachments_dir, it.key()), data, 0600, 0700)) {
          *error = RPCError(-1, "bad file");
          return Json();
        }
      }
    }
    if (params.contains("raw")) {
      PushRaw(params["raw"].get<std::string>());
    } else {
      PushEnvelope(params["envelope"]);
    }
    return Json::object();
  }
  if (method == "fakeDrop") {
    DropStreams();
    return Json::object();
  }
  if (method == "fakeCalls") {
    Json out = Json::array();
    for (const auto& c : Calls(params.value("method", ""))) {
      Json sizes = Json::array();
      for (size_t n : c.attachment_sizes) sizes.push_back(n);
      out.push_back(Json{{"method", c.method}, {"params", c.params}, {"attachmentSizes", sizes},
                         {"attachmentMime", c.attachment_mime}, {"attachmentNames", c.attachment_names}});
    }
    return out;
  }
  if (method == "fakeState") {
    std::lock_guard<std::mutex> lock(mu_);
    return Json{{"lost", lost_}, {"subscriptions", subscriptions_}, {"queued", queue_.size()},
                {"connections", conns_.size()}, {"accepted", accepted_},
                {"subscribeRequests", subscribe_requests_}};
  }
  if (method == "fakeMute") {
    std::lock_guard<std::mutex> lock(mu_);
    muted_ = params.value("on", true);
    return Json::object();
  }
  if (method == "fakeExit") {
    if (opts_.on_exit) opts_.on_exit(params.value("code", 0));
    return Json::object();
  }
  *error = RPCError(-32601, "Method not implemented");
  return Json();
}

int FakeSignalDaemon::Lost() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lost_;
}

int FakeSignalDaemon::Subscriptions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return subscriptions_;
}

void FakeSignalDaemon::PushEnvelope(const Json& envelope) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(Event{false, "", envelope});
    DeliverLocked();
  }
  cv_.notify_all();
}

void FakeSignalDaemon::ReceiveAtStart(const std::vector<Json>& envelopes) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Json& e : envelopes) {
    if (opts_.receive_mode == "manual") {
      queue_.push_back(Event{false, "", e});
    } else {
      lost_++;
    }
  }
  cv_.notify_all();
}

void FakeSignalDaemon::PushRaw(std::string bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(Event{true, std::move(bytes), Json()});
    DeliverLocked();
  }
  cv_.notify_all();
}

void FakeSignalDaemon::DropStreams() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    drop_gen_++;
    for (auto& c : conns_) {
      c->closed = true;
      ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  cv_.notify_all();
}

void FakeSignalDaemon::SetEventsStatus(int status) {
  std::lock_guard<std::mutex> lock(mu_);
  events_status_ = status;
}

void FakeSignalDaemon::FailNext(const std::string& method, int code, const std::string& message) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_next_[method] = {code, message};
}

int FakeSignalDaemon::StreamsOpened() const {
  std::lock_guard<std::mutex> lock(mu_);
  return streams_opened_;
}

bool FakeSignalDaemon::WaitForStreams(int n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return streams_opened_ >= n && streams_open_ > 0; });
}

bool FakeSignalDaemon::WaitForEventRequests(int n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return event_requests_ >= n; });
}

bool FakeSignalDaemon::WaitForDrained(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return queue_.empty(); });
}

std::vector<RPCCall> FakeSignalDaemon::Calls(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<RPCCall> out;
  for (const auto& c : calls_) {
    if (method.empty() || c.method == method) out.push_back(c);
  }
  return out;
}

bool FakeSignalDaemon::WaitForCalls(const std::string& method, size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const auto& c : calls_) count += c.method == method;
    return count >= n;
  });
}

void FakeSignalDaemon::Handle(const fake_telegram::HttpRequest& req, fake_telegram::ResponseWriter& w) {
  if (req.path == "/api/v1/rpc" && req.method == "POST") return HandleRPC(req, w);
  if (req.path == "/api/v1/events" && req.method == "GET") return HandleEvents(w);
  if (req.path == "/api/v1/check") return w.Reply(200, "text/plain", "");
  if (req.path.rfind("/fake/", 0) == 0) return HandleControl(req, w);
  w.Reply(404, "text/plain", "not found");
}

void FakeSignalDaemon::HandleRPC(const fake_telegram::HttpRequest& req, fake_telegram::ResponseWriter& w) {
  auto parsed = base::ParseJSON(req.body);
  Json reply = {{"jsonrpc", "2.0"}};
  if (!parsed.ok() || !parsed->is_object() || !parsed->contains("method")) {
    reply["id"] = nullptr;
    reply["error"] = RPCError(-32700, "Failed to parse request");
    return w.Reply(200, "application/json", reply.dump());
  }
  reply["id"] = parsed->value("id", Json());
  RPCCall call;
  call.method = (*parsed)["method"].is_string() ? (*parsed)["method"].get<std::string>() : "";
  call.params = parsed->value("params", Json::object());
  Json error;
  Json result = Answer(call.method, call.params, &call, &error);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = fail_next_.find(call.method); it != fail_next_.end() && error.is_null()) {
      error = RPCError(it->second.first, it->second.second);
      fail_next_.erase(it);
    }
    calls_.push_back(std::move(call));
  }
  cv_.notify_all();
  if (!error.is_null()) {
    reply["error"] = error;
  } else {
    reply["result"] = result;
  }
  w.Reply(200, "application/json", reply.dump());
}

Json FakeSignalDaemon::Answer(const std::string& method, const Json& params, RPCCall* call, Json* error) {
  if (method == "version") return Json{{"version", "0.13.19"}};
  if (method != "send" && method != "sendTyping" && method != "sendReaction") {
    *error = RPCError(-32601, "Method not implemented");
    return Json();
  }
  if (!params.is_object()) {
    *error = RPCError(-32602, "Invalid params");
    return Json();
  }
  if (!opts_.account.empty() && params.value("account", opts_.account) != opts_.account) {
    *error = RPCError(-32602, "Specified account does not exist");
    return Json();
  }
  const bool direct = params.contains("recipient");
  const bool group = params.contains("groupId");
  if (direct == group) {
    *error = RPCError(-32602, "Invalid params: exactly one of recipient or groupId is required");
    return Json();
  }
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t ts = ++next_ts_;
  const std::string to = direct ? params["recipient"][0].get<std::string>() : params["groupId"].get<std::string>();
  Json results = Json::array({Json{{"recipientAddress", {{"number", to}}}, {"type", "SUCCESS"}}});
  if (method == "sendTyping") return Json::object();
  if (method == "sendReaction") {
    // The parameter is "emoji", as signal-cli's --emoji option.
    if (params.contains("reaction") || !params.contains("emoji")) {
      *error = RPCError(-32602, "Invalid params: unknown parameter 'reaction' / missing 'emoji'");
      return Json();
    }
    if (!params.contains("targetTimestamp")) {
      *error = RPCError(-32602, "Invalid params: missing target");
      return Json();
    }
    if (!params.contains("targetAuthor")) {
      // What signal-cli 0.13 answers: the missing author ends in a
      // NullPointerException inside.
      *error = RPCError(-32603, "java.lang.NullPointerException");
      return Json();
    }
    return Json{{"timestamp", ts}, {"results", results}};
  }
  // send
  if (params.contains("attachments")) {
    for (const Json& a : params["attachments"]) {
      std::string uri = a.is_string() ? a.get<std::string>() : "";
      size_t semi = uri.find(";base64,");
      std::string data;
      if (uri.rfind("data:", 0) != 0 || semi == std::string::npos ||
          !Base64Decode(std::string_view(uri).substr(semi + 8), &data) || data.empty()) {
        *error = RPCError(-1, "Invalid attachment: " + uri.substr(0, 40));
        return Json();
      }
      std::string head = uri.substr(5, semi - 5);  // <mime>[;filename=<name>]
      std::string name;
      if (size_t f = head.find(";filename="); f != std::string::npos) {
        name = head.substr(f + 10);
        head = head.substr(0, f);
      }
      call->attachment_mime.push_back(head);
      call->attachment_names.push_back(name);
      call->attachment_sizes.push_back(data.size());
      call->attachment_data.push_back(data.size() <= (1u << 20) ? std::move(data) : std::string());
    }
    for (Json& a : call->params["attachments"]) {
      if (a.is_string() && a.get<std::string>().size() > (1u << 20)) a = a.get<std::string>().substr(0, 64);
    }
  }
  if (!params.contains("message") && call->attachment_sizes.empty()) {
    *error = RPCError(-32602, "Invalid params: no message");
    return Json();
  }
  return Json{{"timestamp", ts}, {"results", results}};
}

void FakeSignalDaemon::HandleEvents(fake_telegram::ResponseWriter& w) {
  std::unique_lock<std::mutex> lock(mu_);
  event_requests_++;
  if (events_status_ != 0 && events_status_ != 200) {
    int status = events_status_;
    lock.unlock();
    cv_.notify_all();
    return w.Reply(status, "text/plain", "unavailable");
  }
  streams_opened_++;
  streams_open_++;
  // The newest stream is the one served: an older one (whose client may be
  // gone) ends, so no event is written into a dead connection.
  const int me = streams_opened_;
  const int gen = drop_gen_;
  lock.unlock();
  cv_.notify_all();
  bool ok = w.BeginChunked(200, "text/event-stream") && w.WriteChunk(":\n");
  lock.lock();
  while (ok) {
    cv_.wait(lock, [&] { return stopping_ || drop_gen_ != gen || streams_opened_ != me || !queue_.empty(); });
    if (stopping_ || drop_gen_ != gen || streams_opened_ != me) break;
    Event ev = std::move(queue_.front());
    queue_.pop_front();
    // As signal-cli's HTTP daemon writes it: the event, not a notification.
    const std::string bytes = ev.raw ? ev.text : "event:receive\ndata:" + EventJson(ev.envelope).dump() + "\n\n";
    lock.unlock();
    ok = w.WriteChunk(bytes);
    lock.lock();
    if (!ok) queue_.push_front(std::move(ev));  // not delivered: keep it for the next stream
    cv_.notify_all();
  }
  streams_open_--;
  lock.unlock();
  w.Abort();  // the connection ends without a clean end of the body, as a crash would
}

void FakeSignalDaemon::HandleControl(const fake_telegram::HttpRequest& req, fake_telegram::ResponseWriter& w) {
  if (req.path == "/fake/push") {
    auto body = base::ParseJSON(req.body);
    if (!body.ok() || !body->is_object()) return w.Reply(400, "text/plain", "bad body");
    if (body->contains("files")) {
      for (auto it = (*body)["files"].begin(); it != (*body)["files"].end(); ++it) {
        std::string data;
        if (!Base64Decode(it.value().get<std::string>(), &data)) return w.Reply(400, "text/plain", "bad file");
        if (base::Error e = base::MakeDirs(opts_.attachments_dir, 0700)) return w.Reply(500, "text/plain", e.message());
        if (base::Error e = base::WriteFileAtomic(base::Join(opts_.attachments_dir, it.key()), data, 0600, 0700)) {
          return w.Reply(500, "text/plain", e.message());
        }
      }
    }
    if (body->contains("raw")) {
      PushRaw((*body)["raw"].get<std::string>());
    } else {
      PushEnvelope((*body)["envelope"]);
    }
    return w.Reply(200, "application/json", "{}");
  }
  if (req.path == "/fake/drop") {
    DropStreams();
    return w.Reply(200, "application/json", "{}");
  }
  if (req.path == "/fake/calls") {
    Json out = Json::array();
    for (const auto& c : Calls(QueryValue(req.query, "method"))) {
      Json sizes = Json::array();
      for (size_t n : c.attachment_sizes) sizes.push_back(n);
      out.push_back(Json{{"method", c.method}, {"params", c.params}, {"attachmentSizes", sizes},
                         {"attachmentMime", c.attachment_mime}, {"attachmentNames", c.attachment_names}});
    }
    return w.Reply(200, "application/json", out.dump());
  }
  if (req.path == "/fake/streams") {
    return w.Reply(200, "application/json", Json{{"opened", StreamsOpened()}}.dump());
  }
  if (req.path == "/fake/exit") {
    w.Reply(200, "application/json", "{}");
    if (opts_.on_exit) opts_.on_exit(std::atoi(QueryValue(req.query, "code").c_str()));
    return;
  }
  w.Reply(404, "text/plain", "unknown control");
}

}  // namespace fake_signal
