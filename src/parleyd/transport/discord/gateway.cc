#include "parleyd/transport/discord/gateway.h"

#include <algorithm>

namespace parleyd::discord {

namespace {

using base::Error;

constexpr size_t kMaxQueued = 1024;

Error Ended(std::string text, ConnectionEnd end, const Error& cause = Error()) {
  return Error::WithPayload(std::move(text), end, cause);
}

// "wss://host" + "/?v=10&encoding=json", keeping a path the URL already has.
std::string WithQuery(const std::string& url) {
  std::string out = url;
  size_t scheme = out.find("://");
  size_t path = out.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (path == std::string::npos) out += "/";
  out += out.find('?') == std::string::npos ? "?" : "&";
  return out + "v=10&encoding=json";
}

}  // namespace

const char* BuildOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(__OpenBSD__)
  return "openbsd";
#elif defined(__NetBSD__)
  return "netbsd";
#elif defined(__DragonFly__)
  return "dragonfly";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

struct Gateway::Conn {
  std::shared_ptr<ws::Conn> ws;
  std::chrono::milliseconds interval{0};
  base::Clock::time_point next_beat{};
  base::Clock::time_point handshake_deadline{};
  bool acked = true;
  bool ready = false;
  bool resuming = false;
};

bool Gateway::FinalCloseCode(int code) { return code == 4004 || (code >= 4010 && code <= 4014); }

Gateway::Gateway(const Rest& rest, GatewayOptions opts) : rest_(rest), opts_(std::move(opts)) {
  std::tie(stop_, fire_stop_) = base::WithCancel(base::Background());
  std::tie(failed_, fire_failed_) = base::WithCancel(base::Background());
  rng_.seed(std::random_device{}());
  messages_.thread = std::thread([this] { Dispatch(messages_); });
  interactions_.thread = std::thread([this] { Dispatch(interactions_); });
}

Gateway::~Gateway() { (void)Close(); }

void Gateway::SetHandlers(GatewayHandlers h) { handlers_ = std::move(h); }

Error Gateway::fatal() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fatal_;
}

std::string Gateway::session_id() const {
  std::lock_guard<std::mutex> lock(mu_);
  return session_id_;
}

int64_t Gateway::sequence() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seq_;
}

double Gateway::Random() {
  if (opts_.random) return opts_.random();
  std::lock_guard<std::mutex> lock(mu_);
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
}

Error Gateway::Wait(std::chrono::milliseconds d) { return base::SleepFor(stop_, d); }

Error Gateway::Open(const base::Ctx& parent) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_) return Error::New("discord gateway: session closed");
    if (runner_.joinable()) return Error::New("discord gateway: already open");
  }
  auto [ctx, cancel] = base::WithCancel(parent);
  base::Subscription sub = stop_->OnCancel([cancel = cancel] { cancel(); });
  {
    // A new Open starts a new session.
    std::lock_guard<std::mutex> lock(mu_);
    session_id_.clear();
    resume_url_.clear();
    seq_ = 0;
    have_seq_ = false;
  }
  auto url = rest_.Do(ctx, RestCall{"GET", "/gateway/bot", "GET /gateway/bot", std::nullopt, std::nullopt});
  if (!url.ok()) {
    cancel();
    return Error::Wrap("discord gateway: get gateway URL", url.error());
  }
  std::string gw;
  if (url->is_object()) (void)base::GetString(*url, "url", &gw);
  if (gw.empty()) {
    cancel();
    return Error::New("discord gateway: get gateway URL: answer without url");
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    gateway_url_ = gw;
  }
  std::unique_ptr<Conn> c;
  Error e = Connect(ctx, &c);
  cancel();
  if (e) return Error::Wrap("discord gateway", e);
  std::unique_lock<std::mutex> lock(mu_);
  if (closing_) {
    // Close ran meanwhile and has shut this connection already.
    live_.reset();
    lock.unlock();
    (void)c->ws->Close(ws::kCloseNormal);
    return Error::New("discord gateway: session closed");
  }
  runner_ = std::thread([this, conn = std::move(c)]() mutable { Run(std::move(conn)); });
  return Error();
}

Error Gateway::Connect(const base::Ctx& ctx, std::unique_ptr<Conn>* out) {
  std::string url;
  bool resume = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    resume = !session_id_.empty();
    url = resume && !resume_url_.empty() ? resume_url_ : gateway_url_;
  }
  ws::Options wo = opts_.ws;
  wo.max_message = kMaxGatewayMessage;
  auto conn = ws::Connect(ctx, WithQuery(url), wo);
  if (!conn.ok()) return conn.error();
  auto c = std::make_unique<Conn>();
  c->ws = std::shared_ptr<ws::Conn>(std::move(*conn));
  c->resuming = resume;
  c->handshake_deadline = base::Clock::now() + opts_.handshake_timeout;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_) {
      (void)c->ws->Close(ws::kCloseNormal);
      return Error::New("session closed");
    }
    live_ = c->ws;
  }
  while (!c->ready) {
    if (Error e = Step(ctx, *c)) {
      EndConn(std::move(c), 4000);
      return e;
    }
  }
  *out = std::move(c);
  return Error();
}

// Reads one message, or sends the heartbeat that is due.
Error Gateway::Step(const base::Ctx& ctx, Conn& c) {
  const bool beating = c.interval.count() > 0;
  base::Clock::time_point deadline = beating ? c.next_beat : c.handshake_deadline;
  if (!c.ready) deadline = std::min(deadline, c.handshake_deadline);
  auto [rctx, cancel] = base::WithDeadline(ctx, deadline);
  auto msg = c.ws->Read(rctx);
  cancel();
  if (!msg.ok()) {
    if (Error ce = ctx->Err()) return ce;
    if (!msg.error().Is(base::DeadlineExceeded())) {
      if (auto st = ws::PeerClose(msg.error())) {
        return Ended(msg.error().message(), ConnectionEnd{ConnectionEnd::kClosed, st->code, true}, msg.error());
      }
      return Ended(msg.error().message(), ConnectionEnd{}, msg.error());
    }
    auto now = base::Clock::now();
    if (!c.ready && now >= c.handshake_deadline) {
      return Ended("no READY within " + std::to_string(opts_.handshake_timeout.count()) + " ms", ConnectionEnd{});
    }
    if (beating && now >= c.next_beat) {
      if (!c.acked) return Ended("heartbeat not acknowledged", ConnectionEnd{ConnectionEnd::kZombie});
      std::optional<int64_t> seq;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (have_seq_) seq = seq_;
      }
      Json beat = {{"op", kOpHeartbeat}, {"d", seq ? Json(*seq) : Json()}};
      if (Error e = Send(ctx, c, beat)) return e;
      c.acked = false;
      c.next_beat = now + c.interval;
    }
    return Error();
  }
  auto p = DecodePayload(msg->data);
  if (!p.ok()) {
    opts_.log("warn", "discord gateway payload skipped", Json{{"err", p.error().message()}});
    return Error();
  }
  return HandlePayload(ctx, c, *p);
}

Error Gateway::HandlePayload(const base::Ctx& ctx, Conn& c, const Payload& p) {
  switch (p.op) {
    case kOpHello: {
      auto interval = DecodeHello(p.d);
      if (!interval.ok()) return interval.error();
      c.interval = std::chrono::milliseconds(*interval);
      c.acked = true;
      c.next_beat = base::Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(*interval * Random()));
      Json hello;
      if (c.resuming) {
        std::lock_guard<std::mutex> lock(mu_);
        hello = {{"op", kOpResume}, {"d", {{"token", opts_.token}, {"session_id", session_id_}, {"seq", seq_}}}};
      } else {
        hello = {{"op", kOpIdentify},
                 {"d",
                  {{"token", opts_.token},
                   {"intents", opts_.intents},
                   {"properties", {{"os", BuildOS()}, {"browser", "parleyd"}, {"device", "parleyd"}}}}}};
      }
      return Send(ctx, c, hello);
    }
    case kOpHeartbeatAck:
      c.acked = true;
      return Error();
    case kOpHeartbeat: {
      std::optional<int64_t> seq;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (have_seq_) seq = seq_;
      }
      return Send(ctx, c, Json{{"op", kOpHeartbeat}, {"d", seq ? Json(*seq) : Json()}});
    }
    case kOpReconnect:
      return Ended("gateway asked to reconnect", ConnectionEnd{ConnectionEnd::kReconnect});
    case kOpInvalidSession: {
      bool resumable = p.d.is_boolean() && p.d.get<bool>();
      return Ended(std::string("invalid session (resumable: ") + (resumable ? "true" : "false") + ")",
                   ConnectionEnd{ConnectionEnd::kInvalidSession, 0, resumable});
    }
    case kOpDispatch:
      break;
    default:
      return Error();
  }
  if (p.s) {
    std::lock_guard<std::mutex> lock(mu_);
    seq_ = *p.s;
    have_seq_ = true;
  }
  if (p.t == "READY") {
    Ready r;
    if (Error e = DecodeReady(p.d, &r)) return Error::Wrap("decode READY", e);
    {
      std::lock_guard<std::mutex> lock(mu_);
      session_id_ = r.session_id;
      resume_url_ = r.resume_gateway_url;
    }
    c.ready = true;
  } else if (p.t == "RESUMED") {
    c.ready = true;
    opts_.log("info", "discord gateway session resumed", Json{{"seq", sequence()}});
    return Error();
  }
  if (p.t == "READY" || p.t == "MESSAGE_CREATE" || p.t == "INTERACTION_CREATE") Enqueue(p);
  return Error();
}

// A write is not cut short by the session's end: a half-sent frame would fail
// the connection, and Close could then no longer send its close frame. Close
// itself ends a write that hangs.
Error Gateway::Send(const base::Ctx&, Conn& c, const Json& payload) {
  auto [wctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  Error e = c.ws->WriteText(wctx, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  cancel();
  return e;
}

// Ends a connection: a close frame with a code other than 1000/1001 keeps the
// session resumable; a dead connection is dropped without one.
void Gateway::EndConn(std::unique_ptr<Conn> c, int code) {
  if (!c) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (live_ == c->ws) live_.reset();
  }
  if (code != 0) (void)c->ws->Close(code, "reconnecting");
}

void Gateway::Run(std::unique_ptr<Conn> c) {
  const base::Ctx& ctx = stop_;
  Error ended;
  while (!ctx->Done()) {
    Error e;
    while (!(e = Step(ctx, *c))) {
    }
    if (ctx->Done()) break;
    const ConnectionEnd* end = e.As<ConnectionEnd>();
    ConnectionEnd why = end ? *end : ConnectionEnd{};
    // A dead connection is dropped; otherwise a close frame that keeps the
    // session.
    EndConn(std::move(c), why.kind == ConnectionEnd::kZombie || why.kind == ConnectionEnd::kLost ||
                                  why.kind == ConnectionEnd::kClosed
                              ? 0
                              : 4000);
    opts_.log("warn", "discord gateway connection ended", Json{{"err", e.message()}});
    bool fresh = false;
    if (why.kind == ConnectionEnd::kClosed && FinalCloseCode(why.close_code)) {
      ended = e;
      break;
    }
    if (why.kind == ConnectionEnd::kClosed && (why.close_code == 4007 || why.close_code == 4009)) fresh = true;
    if (why.kind == ConnectionEnd::kInvalidSession && !why.resumable) fresh = true;
    // Reconnect, immediately at first, then with growing waits.
    std::chrono::milliseconds backoff = opts_.reconnect_initial;
    bool first = true;
    for (;;) {
      if (fresh) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          session_id_.clear();
          resume_url_.clear();
          seq_ = 0;
          have_seq_ = false;
        }
        auto span = opts_.invalid_session_max - opts_.invalid_session_min;
        auto wait = opts_.invalid_session_min +
                    std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(span.count()) * Random()));
        if (Wait(wait)) break;
        fresh = false;
      } else if (!first) {
        auto wait = std::chrono::milliseconds(
            static_cast<int64_t>(static_cast<double>(backoff.count()) * (0.5 + 0.5 * Random())));
        if (Wait(wait)) break;
        backoff = std::min(backoff * 2, opts_.reconnect_max);
      }
      first = false;
      Error ce = Connect(ctx, &c);
      if (!ce) break;
      if (ctx->Done()) break;
      opts_.log("warn", "discord gateway reconnect failed", Json{{"err", ce.message()}});
      const ConnectionEnd* ce_end = ce.As<ConnectionEnd>();
      if (ce_end && ce_end->kind == ConnectionEnd::kClosed && FinalCloseCode(ce_end->close_code)) {
        ended = ce;
        break;
      }
      if (ce_end && ((ce_end->kind == ConnectionEnd::kInvalidSession && !ce_end->resumable) ||
                     (ce_end->kind == ConnectionEnd::kClosed &&
                      (ce_end->close_code == 4007 || ce_end->close_code == 4009)))) {
        fresh = true;
      }
    }
    if (ended || ctx->Done()) break;
  }
  if (c) {
    std::lock_guard<std::mutex> lock(mu_);
    if (live_ == c->ws) live_.reset();
  }
  if (ended) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      fatal_ = Error::Wrap("discord gateway", ended);
    }
    opts_.log("error", "discord gateway session ended", Json{{"err", ended.message()}});
    fire_failed_();
  }
}

Error Gateway::Close() {
  std::shared_ptr<ws::Conn> live;
  std::thread runner;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_) return Error();
    closing_ = true;
    live = live_;
  }
  fire_stop_();
  {
    std::lock_guard<std::mutex> lock(q_mu_);
    q_stop_ = true;
  }
  q_cv_.notify_all();
  Error e;
  if (live) e = live->Close(ws::kCloseNormal);
  {
    std::lock_guard<std::mutex> lock(mu_);
    runner = std::move(runner_);
  }
  if (runner.joinable()) runner.join();
  if (messages_.thread.joinable()) messages_.thread.join();
  if (interactions_.thread.joinable()) interactions_.thread.join();
  return e;
}

void Gateway::Enqueue(Payload p) {
  Lane& lane = p.t == "INTERACTION_CREATE" ? interactions_ : messages_;
  std::unique_lock<std::mutex> lock(q_mu_);
  q_cv_.wait(lock, [&] { return q_stop_ || lane.queue.size() < kMaxQueued; });
  if (q_stop_) return;
  lane.queue.push_back(std::move(p));
  q_cv_.notify_all();
}

void Gateway::Dispatch(Lane& lane) {
  for (;;) {
    Payload p;
    {
      std::unique_lock<std::mutex> lock(q_mu_);
      q_cv_.wait(lock, [&] { return q_stop_ || !lane.queue.empty(); });
      if (q_stop_) return;
      p = std::move(lane.queue.front());
      lane.queue.pop_front();
    }
    q_cv_.notify_all();
    if (p.t == "READY") {
      Ready r;
      if (!DecodeReady(p.d, &r) && handlers_.ready) handlers_.ready(r);
    } else if (p.t == "MESSAGE_CREATE") {
      Message m;
      if (Error e = DecodeMessage(p.d, &m)) {
        opts_.log("warn", "discord message skipped", Json{{"err", e.message()}});
      } else if (handlers_.message_create) {
        handlers_.message_create(m);
      }
    } else if (p.t == "INTERACTION_CREATE") {
      Interaction in;
      if (Error e = DecodeInteraction(p.d, &in)) {
        opts_.log("warn", "discord interaction skipped", Json{{"err", e.message()}});
      } else if (handlers_.interaction_create) {
        handlers_.interaction_create(in);
      }
    }
  }
}

}  // namespace parleyd::discord
