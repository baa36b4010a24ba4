#include "parleyd/larkapi/ws_client.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <list>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>

#include "parleyd/larkapi/frame.h"
#include "parleyd/ws/ws.h"

namespace parleyd::larkapi {

using base::Error;
using std::chrono::milliseconds;

namespace {

constexpr const char* kEndpointPath = "/callback/ws/endpoint";

// Marks an error as final for the reconnect loop: the platform refused the
// client itself (credentials, the app's state, too many connections).
struct Refused {};
Error Final(const Error& e) { return Error::WithPayload(e.message(), Refused{}, e); }
bool IsFinal(const Error& e) { return e.As<Refused>() != nullptr; }

bool Retryable(const APIError& api) {
  return api.http_status >= 500 || api.code == kEndpointSystemBusy || api.code == kEndpointInternalError ||
         api.code == kCodeRateLimited;
}

std::string QueryValue(const std::string& url, std::string_view key) {
  auto q = url.find('?');
  if (q == std::string::npos) return "";
  std::string_view rest(url);
  rest.remove_prefix(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return "";
}

template <typename Rep, typename Period>
int64_t Ms(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration_cast<milliseconds>(d).count();
}

}  // namespace

base::Error ApplyClientConfig(const Json& obj, ClientConfig* cfg) {
  if (!obj.is_object()) return Error::New("feishu ws: client config is not an object");
  ClientConfig next = *cfg;
  int64_t count = next.reconnect_count;
  int64_t interval = -1, nonce = -1, ping = -1;
  for (auto [key, out] : {std::pair{"ReconnectCount", &count}, {"ReconnectInterval", &interval},
                          {"ReconnectNonce", &nonce}, {"PingInterval", &ping}}) {
    if (Error e = base::GetInt64(obj, key, out)) return Error::Wrap("feishu ws: client config", e);
  }
  next.reconnect_count = static_cast<int>(std::clamp<int64_t>(count, -1, 1 << 20));
  constexpr int64_t kMaxSeconds = 24 * 3600;
  if (interval >= 1) next.reconnect_interval = std::chrono::seconds(std::min(interval, kMaxSeconds));
  if (nonce >= 0 && base::FindMember(obj, "ReconnectNonce")) {
    next.reconnect_nonce = std::chrono::seconds(std::min(nonce, kMaxSeconds));
  }
  if (ping >= 1) next.ping_interval = std::chrono::seconds(std::min(ping, kMaxSeconds));
  *cfg = next;
  return Error();
}

base::Result<Endpoint> FetchEndpoint(const base::Ctx& ctx, const httpx::Client& http, const std::string& base_url,
                                     const std::string& app_id, const std::string& app_secret) {
  std::string base = base_url.empty() ? kFeishuBaseURL : base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  httpx::Request req;
  req.method = "POST";
  req.url = base + kEndpointPath;
  req.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"locale", "zh"}};
  req.body = base::EncodeJSON(Json{{"AppID", app_id}, {"AppSecret", app_secret}});
  req.max_body = 1 << 20;
  auto resp = http.Do(ctx, req);
  if (!resp.ok()) return Error::Wrap("feishu ws endpoint", resp.error());
  auto doc = base::ParseJSON(resp->body);
  int64_t code = 0;
  std::string msg;
  if (!doc.ok() || !doc->is_object() || base::GetInt64(*doc, "code", &code) || !base::FindMember(*doc, "code")) {
    return Error::New("feishu ws endpoint: unexpected response (HTTP " + std::to_string(resp->status) + ")");
  }
  (void)base::GetString(*doc, "msg", &msg);
  if (code != 0) {
    return Error::Wrap("feishu ws endpoint",
                       MakeAPIError(APIError{code, msg, resp->status, resp->Header("X-Tt-Logid"), -1}));
  }
  Endpoint out;
  const Json* data = nullptr;
  if (Error e = base::GetObject(*doc, "data", &data)) return Error::Wrap("feishu ws endpoint", e);
  if (data) {
    if (Error e = base::GetString(*data, "URL", &out.url)) return Error::Wrap("feishu ws endpoint", e);
    const Json* cfg = nullptr;
    if (Error e = base::GetObject(*data, "ClientConfig", &cfg)) return Error::Wrap("feishu ws endpoint", e);
    if (cfg) {
      if (Error e = ApplyClientConfig(*cfg, &out.config)) return Error::Wrap("feishu ws endpoint", e);
    }
  }
  if (out.url.empty()) return Error::New("feishu ws endpoint: platform returned no URL");
  return out;
}

// ---- the client ----------------------------------------------------------------

struct WSClient::Impl : std::enable_shared_from_this<WSClient::Impl> {
  WSOptions opts;
  std::shared_ptr<logx::Logger> log;
  httpx::Client http;

  mutable std::mutex mu;
  std::condition_variable cv;
  ClientConfig cfg;
  bool stopped = false;
  bool running = false;
  bool connected = false;
  int connections = 0;
  base::CancelFunc cancel;            // of the running Start
  std::shared_ptr<ws::Conn> conn;     // the open connection
  size_t inflight = 0;                // event tasks running
  std::shared_ptr<EventDedup> dedup;  // event IDs handed on
  std::mt19937_64 rng{std::random_device{}()};

  struct Task {
    std::thread th;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Task> tasks;  // owned by the Start thread

  explicit Impl(WSOptions o)
      : opts(std::move(o)),
        log(LevelLogger(opts.logger, opts.log_level)),
        http(httpx::ClientOptions{.timeout = opts.endpoint_timeout}),
        dedup(opts.dedup ? opts.dedup : std::make_shared<EventDedup>(opts.dedup_capacity)) {}

  base::Error Sleep(const base::Ctx& ctx, base::Clock::duration d) {
    return opts.sleep ? opts.sleep(ctx, d) : base::SleepFor(ctx, d);
  }
  double Random() {
    if (opts.random) return opts.random();
    std::lock_guard<std::mutex> lock(mu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  }
  ClientConfig Config() {
    std::lock_guard<std::mutex> lock(mu);
    return cfg;
  }

  base::Error Run(const base::Ctx& ctx);
  base::Error Session(const base::Ctx& ctx, bool* got_through);
  base::Error Serve(const base::Ctx& ctx, const std::shared_ptr<ws::Conn>& c, int32_t service);
  void OnData(const base::Ctx& ctx, const std::shared_ptr<ws::Conn>& c, const Frame& frame, std::string payload);
  void Reap(bool all);
};

base::Error WSClient::Impl::Run(const base::Ctx& ctx) {
  int failures = 0;
  for (;;) {
    bool got_through = false;
    Error err = Session(ctx, &got_through);
    Reap(false);
    if (ctx->Done()) return ctx->Err();
    if (IsFinal(err)) return err.cause();
    if (!opts.auto_reconnect) return err ? err : Error::New("feishu ws: connection closed");
    if (got_through) failures = 0;
    ++failures;
    ClientConfig c = Config();
    if (c.reconnect_count >= 0 && failures > c.reconnect_count) {
      return Error::New("feishu ws: cannot reconnect after " + std::to_string(failures - 1) +
                        " attempts: " + (err ? err.message() : "connection closed"));
    }
    // The first wait is a random share of the nonce (so that many clients do
    // not come back at once), later ones the reconnect interval.
    base::Clock::duration wait = c.reconnect_interval;
    if (failures == 1) {
      wait = std::chrono::duration_cast<base::Clock::duration>(
          std::chrono::duration<double>(Random() * static_cast<double>(c.reconnect_nonce.count())));
    }
    log->Info("feishu long connection lost, reconnecting",
              {{"attempt", failures}, {"waitMs", Ms(wait)}, {"err", err ? err.message() : "closed"}});
    if (Error e = Sleep(ctx, wait)) return ctx->Done() ? ctx->Err() : e;
  }
}

base::Error WSClient::Impl::Session(const base::Ctx& ctx, bool* got_through) {
  auto ep = FetchEndpoint(ctx, http, opts.domain, opts.app_id, opts.app_secret);
  if (!ep.ok()) {
    const APIError* api = FindAPIError(ep.error());
    if (api && !Retryable(*api)) return Final(ep.error());
    return ep.error();
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    cfg = ep->config;
  }
  int32_t service = 0;
  std::string sid = QueryValue(ep->url, "service_id");
  (void)std::from_chars(sid.data(), sid.data() + sid.size(), service);

  ws::Options wo;
  wo.proxy = opts.proxy;
  wo.extra_ca_pem = opts.extra_ca_pem;
  wo.close_timeout = std::chrono::seconds(2);
  wo.max_message = opts.max_event_bytes + (64u << 10);
  auto conn = ws::Connect(ctx, ep->url, wo);
  if (!conn.ok()) {
    if (const auto* refused = conn.error().As<ws::UpgradeRefused>()) {
      std::string status, message, auth;
      for (const auto& [k, v] : refused->headers) {
        std::string lower = k;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
        if (lower == "handshake-status") status = v;
        if (lower == "handshake-msg") message = v;
        if (lower == "handshake-autherrcode") auth = v;
      }
      std::string detail;
      if (!status.empty()) detail += "status " + status;
      if (!auth.empty()) detail += (detail.empty() ? "" : ", ") + std::string("auth code ") + auth;
      if (!message.empty()) detail += (detail.empty() ? "" : ": ") + message;
      Error e = Error::Wrap("feishu ws connect" + (detail.empty() ? "" : " (" + detail + ")"), conn.error());
      // Only the platform's refusal of the app itself (handshake status 403,
      // or a plain HTTP 403 without one) is final. Every other status,
      // among them 514 (the platform busy or the app's connections not yet
      // released), is tried again with the reconnect back-off.
      if (status == kHandshakeForbidden || (status.empty() && refused->status == 403)) return Final(e);
      log->Warn("feishu long connection handshake refused, retrying",
                {{"httpStatus", refused->status}, {"handshakeStatus", status}, {"authCode", auth}, {"msg", message}});
      return e;
    }
    return Error::Wrap("feishu ws connect", conn.error());
  }
  std::shared_ptr<ws::Conn> c(std::move(*conn));
  {
    std::lock_guard<std::mutex> lock(mu);
    if (stopped) {
      (void)c->Close(ws::kCloseNormal);
      return Error::New("feishu ws: stopped");
    }
    this->conn = c;
    connected = true;
    ++connections;
  }
  *got_through = true;
  log->Info("feishu long connection established", {{"host", c->host_label()}});
  Error err = Serve(ctx, c, service);
  {
    std::lock_guard<std::mutex> lock(mu);
    connected = false;
    if (this->conn == c) this->conn.reset();
  }
  (void)c->Close(ws::kCloseNormal);
  return err;
}

base::Error WSClient::Impl::Serve(const base::Ctx& ctx, const std::shared_ptr<ws::Conn>& c, int32_t service) {
  PartJoiner::Options jo;
  jo.max_bytes = opts.max_event_bytes;
  PartJoiner joiner(jo);
  auto next_ping = base::Clock::now();
  auto last_heard = base::Clock::now();
  for (;;) {
    auto now = base::Clock::now();
    ClientConfig conf = Config();
    if (now >= next_ping) {
      // Three ping intervals without a word: the connection is dead.
      if (now - last_heard > 3 * conf.ping_interval) return Error::New("feishu ws: no answer to pings");
      if (Error e = c->Write(ctx, ws::MessageType::kBinary, EncodeFrame(PingFrame(service)))) return e;
      next_ping = now + conf.ping_interval;
    }
    auto [rctx, rcancel] = base::WithDeadline(ctx, next_ping);
    auto msg = c->Read(rctx);
    rcancel();
    if (!msg.ok()) {
      if (ctx->Done()) return ctx->Err();
      if (msg.error().Is(base::DeadlineExceeded())) continue;  // time to ping
      return msg.error();
    }
    last_heard = base::Clock::now();
    Reap(false);
    auto frame = DecodeFrame(msg->data);
    if (!frame.ok()) {
      log->Warn("feishu long connection: undecodable frame", {{"err", frame.error().message()}});
      continue;
    }
    std::string type = frame->Header(kHeaderType);
    if (frame->method == kFrameControl) {
      if (type == kTypePong && !frame->payload.empty()) {
        auto doc = base::ParseJSON(frame->payload);
        ClientConfig updated = Config();
        if (doc.ok()) {
          if (Error e = ApplyClientConfig(*doc, &updated)) {
            log->Warn("feishu long connection: bad settings in pong", {{"err", e.message()}});
          } else {
            std::lock_guard<std::mutex> lock(mu);
            cfg = updated;
          }
          // A shorter ping interval applies to the next ping already.
          next_ping = std::min(next_ping, base::Clock::now() + updated.ping_interval);
        }
      }
      continue;
    }
    if (frame->method != kFrameData) continue;
    auto joined = joiner.AddFrame(*frame, last_heard);
    if (!joined.ok()) {
      log->Warn("feishu long connection: bad event part", {{"err", joined.error().message()}});
      continue;
    }
    if (!*joined) continue;  // more parts to come
    if (type != kTypeEvent) {
      // Card callbacks and other data: answered, not handled.
      (void)c->Write(ctx, ws::MessageType::kBinary, EncodeFrame(ResponseFrame(*frame, 200, milliseconds(0))));
      continue;
    }
    OnData(ctx, c, *frame, std::move(**joined));
    if (ctx->Done()) return ctx->Err();
  }
}

EventDedup::Seen EventDedup::Begin(const std::string& event_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = seen_.find(event_id);
  if (it != seen_.end()) return it->second ? Seen::kHandled : Seen::kRunning;
  seen_.emplace(event_id, false);
  order_.push_back(event_id);
  while (order_.size() > capacity_) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  return Seen::kNew;
}

void EventDedup::Finish(const std::string& event_id, bool ok) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!ok) {
    forgetLocked(event_id);
    return;
  }
  if (auto it = seen_.find(event_id); it != seen_.end()) it->second = true;
}

void EventDedup::Forget(const std::string& event_id) {
  std::lock_guard<std::mutex> lock(mu_);
  forgetLocked(event_id);
}

void EventDedup::forgetLocked(const std::string& event_id) {
  if (seen_.erase(event_id) == 0) return;
  auto it = std::find(order_.begin(), order_.end(), event_id);
  if (it != order_.end()) order_.erase(it);
}

size_t EventDedup::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_.size();
}

void WSClient::Impl::OnData(const base::Ctx& ctx, const std::shared_ptr<ws::Conn>& c, const Frame& frame,
                            std::string payload) {
  auto started = base::Clock::now();
  auto answer = [c, ctx, frame, started](int code) {
    auto rt = std::chrono::duration_cast<milliseconds>(base::Clock::now() - started);
    (void)c->Write(ctx, ws::MessageType::kBinary, EncodeFrame(ResponseFrame(frame, code, rt)));
  };
  auto ev = opts.dispatcher->Decode(payload);
  if (!ev.ok()) {
    log->Warn("feishu long connection: undecodable event", {{"err", ev.error().message()}});
    answer(500);
    return;
  }
  // One place per running event; the reader waits for one to free up.
  {
    // Registered before the lock: a done context runs it at once.
    base::Subscription wake = ctx->OnCancel([this] {
      std::lock_guard<std::mutex> l(mu);
      cv.notify_all();
    });
    if (!ev->event_id.empty()) {
      EventDedup::Seen seen = dedup->Begin(ev->event_id);
      if (seen != EventDedup::Seen::kNew) {
        bool handled = seen == EventDedup::Seen::kHandled;
        // Handled: acknowledged again. Still running: left unanswered, so
        // that a failure of the running handler still gets the event
        // delivered again.
        log->Debug("feishu event delivered again", {{"eventId", ev->event_id}, {"handled", handled}});
        if (handled) answer(200);
        return;
      }
    }
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return stopped || ctx->Done() || inflight < std::max<size_t>(opts.max_concurrent_events, 1); });
    // A stopped client never hands on another event.
    if (stopped || ctx->Done()) {
      if (!ev->event_id.empty()) dedup->Forget(ev->event_id);
      return;
    }
    ++inflight;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto self = shared_from_this();
  Task task;
  task.done = done;
  task.th = std::thread([self, ctx, event = std::move(*ev), answer, done] {
    bool skip = false;
    {
      // Stop may have come since the place was taken: then nothing is handed on.
      std::lock_guard<std::mutex> lock(self->mu);
      if (self->stopped) {
        skip = true;
        if (!event.event_id.empty()) self->dedup->Forget(event.event_id);
        --self->inflight;
        self->cv.notify_all();
      }
    }
    if (skip) {
      done->store(true);
      return;
    }
    Error err = self->opts.dispatcher->Dispatch(ctx, event);
    if (err) {
      self->log->Warn("feishu event handler failed",
                      {{"eventType", event.event_type}, {"eventId", event.event_id}, {"err", err.message()}});
    }
    if (!event.event_id.empty()) self->dedup->Finish(event.event_id, !err);
    answer(err ? 500 : 200);
    {
      std::lock_guard<std::mutex> lock(self->mu);
      --self->inflight;
      self->cv.notify_all();
    }
    done->store(true);
  });
  tasks.push_back(std::move(task));
}

void WSClient::Impl::Reap(bool all) {
  for (auto it = tasks.begin(); it != tasks.end();) {
    if (all || it->done->load()) {
      it->th.join();
      it = tasks.erase(it);
    } else {
      ++it;
    }
  }
}

WSClient::WSClient(WSOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}

WSClient::~WSClient() {
  Stop();
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return !impl_->running; });
}

base::Error WSClient::Start(const base::Ctx& ctx) {
  if (!impl_->opts.dispatcher) return Error::New("feishu ws: no event dispatcher");
  if (impl_->opts.app_id.empty() || impl_->opts.app_secret.empty()) {
    return Error::New("feishu ws: app ID and app secret are required");
  }
  auto [run, cancel] = base::WithCancel(ctx);
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->stopped) return Error();
    if (impl_->running) return Error::New("feishu ws: already running");
    impl_->running = true;
    impl_->cancel = cancel;
  }
  Error err = impl_->Run(run);
  cancel();
  std::shared_ptr<ws::Conn> c;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    c = std::move(impl_->conn);
    impl_->connected = false;
  }
  if (c) (void)c->Close(ws::kCloseNormal);
  impl_->Reap(true);
  bool stopped;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    stopped = impl_->stopped;
    impl_->cancel = nullptr;
    impl_->running = false;
    // Start returning makes the client final too: nothing else is delivered.
    impl_->stopped = true;
    impl_->cv.notify_all();
  }
  if (stopped && !ctx->Done()) return Error();
  if (ctx->Done()) return ctx->Err();
  return err;
}

void WSClient::Stop() {
  base::CancelFunc cancel;
  std::shared_ptr<ws::Conn> c;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopped = true;
    cancel = impl_->cancel;
    c = impl_->conn;
    impl_->cv.notify_all();
  }
  if (cancel) cancel();
  if (c) (void)c->Close(ws::kCloseNormal);
}

ClientConfig WSClient::config() const { return impl_->Config(); }

bool WSClient::connected() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->connected;
}

int WSClient::connections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->connections;
}

}  // namespace parleyd::larkapi
