// The blocking API of a WebSocket connection: callers hand work to the
// connection's I/O thread (link.cc) and wait on Shared::cv, woken by the I/O
// side or by their context.
#include <cstdlib>

#include "base/text.h"
#include "parleyd/ws/link.h"
#include "parleyd/ws/ws.h"

namespace parleyd::ws {

using base::Error;
using internal::Link;
using internal::Shared;
using internal::WriteOp;

namespace {

bool HeaderTextOK(std::string_view s, bool name) {
  if (name && s.empty()) return false;
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
    if (name && (c == ':' || c == ' ' || c == '\t')) return false;
  }
  return true;
}

// Wakes the waiters of s when ctx ends.
base::Subscription WakeOnCancel(const base::Ctx& ctx, Shared& s) {
  return ctx->OnCancel([&s] {
    std::lock_guard<std::mutex> lock(s.mu);
    s.cv.notify_all();
  });
}

}  // namespace

namespace internal {

void Shared::Fail(const base::Error& read_error, const base::Error& write_error) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!read_err) read_err = read_error;
    if (!write_err) write_err = write_error;
    FailQueuedLocked();
  }
  cv.notify_all();
}

void Shared::FailQueuedLocked() {
  for (auto& op : writes) {
    op->done = true;
    op->err = write_err;
  }
  writes.clear();
}

base::Error Shared::WriteClosedError(const std::string& why) const {
  return Error::WithCause("websocket write " + label + ": " + why, ErrClosed());
}

}  // namespace internal

struct Conn::Impl {
  Impl(Endpoint ep, Options opts, std::optional<Proxy> proxy) : s(std::move(ep), std::move(opts), std::move(proxy)) {}
  Shared s;
  std::unique_ptr<Link> link;  // destroyed first: joins the I/O thread
};

const base::Error& ErrClosed() {
  static const Error e = Error::New("websocket: connection closed");
  return e;
}

const base::Error& ErrMessageTooLarge() {
  static const Error e = Error::New("websocket: message too large");
  return e;
}

std::optional<CloseStatus> PeerClose(const base::Error& err) {
  if (const CloseStatus* st = err.As<CloseStatus>()) return *st;
  return std::nullopt;
}

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Conn::~Conn() = default;

const std::string& Conn::host_label() const { return impl_->s.label; }

base::Result<Message> Conn::Read(const base::Ctx& ctx) {
  Shared& c = impl_->s;
  Link* link = impl_->link.get();
  if (ctx->Done()) return Error::Wrap("websocket read " + c.label, ctx->Err());
  base::Subscription sub = WakeOnCancel(ctx, c);
  std::unique_lock<std::mutex> lock(c.mu);
  c.cv.wait(lock, [&] { return !c.inbox.empty() || c.read_err || ctx->Done(); });
  if (!c.inbox.empty()) {
    Message m = std::move(c.inbox.front());
    c.inbox.pop_front();
    c.inbox_bytes -= m.data.size();
    if (c.read_paused && !c.read_err) {
      c.read_paused = false;
      link->Post([link] { link->StartRead(); });
    }
    return m;
  }
  if (c.read_err) return c.read_err;
  return Error::Wrap("websocket read " + c.label, ctx->Err());
}

base::Error Conn::Write(const base::Ctx& ctx, MessageType type, std::string data) {
  Shared& c = impl_->s;
  Link* link = impl_->link.get();
  if (ctx->Done()) return Error::Wrap("websocket write " + c.label, ctx->Err());
  auto op = std::make_shared<WriteOp>();
  op->type = type;
  op->data = std::move(data);
  base::Subscription sub = WakeOnCancel(ctx, c);
  std::unique_lock<std::mutex> lock(c.mu);
  if (c.write_err) return c.write_err;
  c.writes.push_back(op);
  if (!c.writing) {
    c.writing = true;
    link->Post([link] { link->PumpWrites(); });
  }
  c.cv.wait(lock, [&] { return op->done || ctx->Done(); });
  if (op->done) return op->err;
  Error err = Error::Wrap("websocket write " + c.label, ctx->Err());
  if (!op->started) {
    for (auto it = c.writes.begin(); it != c.writes.end(); ++it) {
      if (*it == op) {
        c.writes.erase(it);
        break;
      }
    }
    return err;
  }
  // Half sent: the stream cannot go on.
  lock.unlock();
  const std::string why = "connection dropped after an interrupted write";
  c.Fail(Error::WithCause("websocket read " + c.label + ": " + why, ErrClosed()), c.WriteClosedError(why));
  link->Post([link] { link->Abort(); });
  return err;
}

base::Error Conn::Close(int code, std::string_view reason) {
  Shared& c = impl_->s;
  Link* link = impl_->link.get();
  std::unique_lock<std::mutex> lock(c.mu);
  if (!c.close_started) {
    c.close_started = true;
    if (!c.write_err) c.write_err = c.WriteClosedError("connection closed");
    c.FailQueuedLocked();
    std::string r(reason.substr(0, 123));
    link->Post([link, code, r] { link->StartClose(code, r); });
  }
  c.cv.notify_all();
  c.cv.wait(lock, [&] { return c.close_done; });
  return c.close_result;
}

base::Result<std::unique_ptr<Conn>> Connect(const base::Ctx& ctx, const std::string& url, const Options& options) {
  auto ep = ParseURL(url);
  if (!ep.ok()) return ep.error();
  const std::string label = ep->Label();
  if (ctx->Done()) return Error::Wrap("websocket connect " + label, ctx->Err());
  for (const auto& [k, v] : options.headers) {
    if (!HeaderTextOK(k, true) || !HeaderTextOK(v, false)) {
      return Error::New("websocket connect " + label + ": bad request header " + base::Quote(k));
    }
  }
  auto proxy = ChooseProxy(*ep, options.proxy, [](const char* name) { return std::getenv(name); });
  if (!proxy.ok()) return proxy.error();

  auto impl = std::make_unique<Conn::Impl>(*ep, options, *proxy);
  Shared& c = impl->s;
  auto made = internal::NewLink(c);
  if (!made.ok()) return made.error();
  impl->link = std::move(made).value();
  Link* link = impl->link.get();
  link->Post([link] { link->StartConnect(); });
  {
    base::Subscription sub = ctx->OnCancel([&c, link, ctx = ctx.get()] {
      {
        std::lock_guard<std::mutex> lock(c.mu);
        if (c.connect_done || c.abort_reason) return;
        c.abort_reason = ctx->Err();
      }
      link->Post([link] { link->Abort(); });
    });
    std::unique_lock<std::mutex> lock(c.mu);
    c.cv.wait(lock, [&] { return c.connect_done; });
    if (c.connect_err) return c.connect_err;
  }
  link->Post([link] { link->StartRead(); });
  return std::unique_ptr<Conn>(new Conn(std::move(impl)));
}

}  // namespace parleyd::ws
