// The WebSocket client over Boost.Beast. This is the only file of the gateway
// that includes Asio or Beast: every connection runs its own io_context on one
// thread, and the blocking API below hands work to it and waits.
#include "parleyd/ws/ws.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>

#include "base/text.h"
#include "parleyd/ws/url.h"

namespace parleyd::ws {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using base::Error;
using ErrorCode = boost::system::error_code;

// A whole message is handed to Read from this queue; the background read
// pauses while it holds this many messages or max_message bytes.
constexpr size_t kInboxMessages = 16;

std::string DurationText(std::chrono::milliseconds d) {
  return base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

bool HeaderTextOK(std::string_view s, bool name) {
  if (name && s.empty()) return false;
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
    if (name && (c == ':' || c == ' ' || c == '\t')) return false;
  }
  return true;
}

struct WriteOp {
  MessageType type;
  std::string data;
  bool started = false;  // handed to the stream (guarded by Impl::mu)
  bool done = false;
  Error err;
};

class LinkBase {
 public:
  virtual ~LinkBase() = default;
  // All of these run on the connection's io thread.
  virtual void StartConnect() = 0;
  virtual void StartRead() = 0;
  virtual void PumpWrites() = 0;
  virtual void StartClose(int code, std::string reason) = 0;
  // Drops the connection: every pending operation completes soon.
  virtual void Abort() = 0;
};

template <bool kTls>
class Link;

}  // namespace

struct Conn::Impl {
  Impl(Endpoint e, Options o, std::optional<Proxy> p)
      : ep(std::move(e)), opts(std::move(o)), proxy(std::move(p)), label(ep.Label()), work(ioc.get_executor()) {}
  ~Impl() {
    if (thread.joinable()) {
      asio::post(ioc, [this] {
        link->Abort();
        ioc.stop();
      });
      thread.join();
    }
  }

  void Post(std::function<void()> fn) { asio::post(ioc, std::move(fn)); }

  // Records the end of the connection (first error wins) and fails writes
  // that have not started.
  void Fail(const Error& read_error, const Error& write_error) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!read_err) read_err = read_error;
      if (!write_err) write_err = write_error;
      FailQueuedLocked();
    }
    cv.notify_all();
  }
  void FailQueuedLocked() {
    for (auto& op : writes) {
      op->done = true;
      op->err = write_err;
    }
    writes.clear();
  }
  Error WriteClosedError(const std::string& why) const {
    return Error::WithCause("websocket write " + label + ": " + why, ErrClosed());
  }

  const Endpoint ep;
  const Options opts;
  const std::optional<Proxy> proxy;
  const std::string label;

  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::unique_ptr<LinkBase> link;  // used on the io thread only
  std::thread thread;

  std::mutex mu;
  std::condition_variable cv;
  // Connect.
  bool connect_done = false;
  Error connect_err;
  Error abort_reason;  // set when the connecting caller's context ends
  // Reading.
  std::deque<Message> inbox;
  size_t inbox_bytes = 0;
  bool read_paused = false;
  Error read_err;
  // Writing.
  std::deque<std::shared_ptr<WriteOp>> writes;
  bool writing = false;
  Error write_err;
  // Closing.
  bool close_started = false;
  bool close_done = false;
  Error close_result;
};

namespace {

template <bool kTls>
class Link final : public LinkBase {
 public:
  using Next = std::conditional_t<kTls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

  explicit Link(Conn::Impl& c) : c_(c), resolver_(c.ioc), timer_(c.ioc) {}

  // Builds the stream; TLS settings can fail.
  Error Init() {
    if constexpr (kTls) {
      ssl_.emplace(asio::ssl::context::tls_client);
      ErrorCode ec;
      ssl_->set_default_verify_paths(ec);
      if (ec) return Error::New("websocket: load the system trust store: " + ec.message());
      SSL_CTX_set_min_proto_version(ssl_->native_handle(), TLS1_2_VERSION);
      if (!c_.opts.extra_ca_pem.empty()) {
        ssl_->add_certificate_authority(asio::buffer(c_.opts.extra_ca_pem), ec);
        if (ec) return Error::New("websocket: extra certificate authority: " + ec.message());
      }
      ssl_->set_verify_mode(asio::ssl::verify_peer);
      ws_.emplace(c_.ioc, *ssl_);
    } else {
      ws_.emplace(c_.ioc);
    }
    return Error();
  }

  void StartConnect() override {
    timer_.expires_after(c_.opts.connect_timeout);
    timer_.async_wait([this](ErrorCode ec) {
      if (ec || finished_connect_) return;
      timed_out_ = true;
      Abort();
    });
    const std::string& host = c_.proxy ? c_.proxy->host : c_.ep.host;
    uint16_t port = c_.proxy ? c_.proxy->port : c_.ep.port;
    step_ = c_.proxy ? "resolve proxy" : "resolve";
    resolver_.async_resolve(host, std::to_string(port), [this](ErrorCode ec, tcp::resolver::results_type results) {
      if (ec) return ConnectDone(ec);
      step_ = c_.proxy ? "connect to proxy" : "connect";
      beast::get_lowest_layer(*ws_).async_connect(results, [this](ErrorCode ec, const tcp::endpoint&) {
        if (ec) return ConnectDone(ec);
        if (c_.proxy) return ProxyConnect();
        SecureChannel();
      });
    });
  }

  void StartRead() override {
    if (read_failed_ || aborted_ || close_finished_) return;
    ws_->async_read(rbuf_, [this](ErrorCode ec, size_t) { OnRead(ec); });
  }

  void PumpWrites() override {
    std::shared_ptr<WriteOp> op;
    {
      std::lock_guard<std::mutex> lock(c_.mu);
      if (c_.writes.empty()) {
        c_.writing = false;
        return;
      }
      op = std::move(c_.writes.front());
      c_.writes.pop_front();
      op->started = true;
    }
    ws_->binary(op->type == MessageType::kBinary);
    ws_->async_write(asio::buffer(op->data), [this, op](ErrorCode ec, size_t) {
      Error err;
      if (ec) err = WriteError(ec);
      {
        std::lock_guard<std::mutex> lock(c_.mu);
        op->done = true;
        op->err = err;
      }
      c_.cv.notify_all();
      if (ec) {
        c_.Fail(Error::WithCause("websocket read " + c_.label + ": " + err.message(), err), err);
        Abort();
      }
      PumpWrites();
    });
  }

  void StartClose(int code, std::string reason) override {
    if (read_failed_ || aborted_) {
      // Already over (the peer closed, or the connection failed).
      FinishClose(Error());
      return;
    }
    timer_.expires_after(c_.opts.close_timeout);
    timer_.async_wait([this](ErrorCode ec) {
      if (ec || close_finished_) return;
      close_timed_out_ = true;
      Abort();
    });
    websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
    ws_->async_close(cr, [this](ErrorCode ec) {
      Error err;
      if (close_timed_out_) {
        err = Error::WithCause("websocket close " + c_.label + ": no answer from the peer within " +
                                   DurationText(c_.opts.close_timeout),
                               base::DeadlineExceeded());
      } else if (ec && ec != websocket::error::closed && ec != asio::error::operation_aborted) {
        err = Error::New("websocket close " + c_.label + ": " + ec.message());
      }
      // Beast has torn the connection down after a completed handshake;
      // make sure of it in every other case.
      if (err || ec) Abort();
      FinishClose(err);
    });
  }

  void Abort() override {
    aborted_ = true;
    resolver_.cancel();
    timer_.cancel();
    if (ws_) beast::get_lowest_layer(*ws_).close();
  }

 private:
  void ProxyConnect() {
    step_ = "proxy";
    const Proxy& p = *c_.proxy;
    proxy_req_.method(http::verb::connect);
    proxy_req_.target(c_.ep.Label());
    proxy_req_.version(11);
    proxy_req_.set(http::field::host, c_.ep.Label());
    proxy_req_.set(http::field::user_agent, c_.opts.user_agent);
    if (!p.authorization.empty()) proxy_req_.set(http::field::proxy_authorization, p.authorization);
    http::async_write(beast::get_lowest_layer(*ws_), proxy_req_, [this](ErrorCode ec, size_t) {
      if (ec) return ConnectDone(ec);
      proxy_res_.emplace();
      proxy_res_->skip(true);  // a CONNECT answer has no body
      http::async_read_header(beast::get_lowest_layer(*ws_), proxy_buf_, *proxy_res_, [this](ErrorCode ec, size_t) {
        if (ec) return ConnectDone(ec);
        unsigned status = proxy_res_->get().result_int();
        if (status < 200 || status > 299) {
          return ConnectFailed(Error::New("websocket connect " + c_.label + ": proxy " + c_.proxy->Label() +
                                          " refused the tunnel: HTTP " + std::to_string(status)));
        }
        if (proxy_buf_.size() != 0) {
          return ConnectFailed(
              Error::New("websocket connect " + c_.label + ": proxy " + c_.proxy->Label() + " sent data early"));
        }
        SecureChannel();
      });
    });
  }

  void SecureChannel() {
    if constexpr (kTls) {
      step_ = "TLS handshake";
      SSL* ssl = ws_->next_layer().native_handle();
      const std::string& host = c_.ep.host;
      ErrorCode aec;
      asio::ip::make_address(host, aec);
      bool is_ip = !aec;
      if (!is_ip) SSL_set_tlsext_host_name(ssl, host.c_str());
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      int set = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                      : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
      if (set != 1) return ConnectFailed(Error::New("websocket connect " + c_.label + ": bad host name for TLS"));
      ws_->next_layer().async_handshake(asio::ssl::stream_base::client, [this](ErrorCode ec) {
        if (ec) return ConnectDone(ec);
        Upgrade();
      });
    } else {
      Upgrade();
    }
  }

  void Upgrade() {
    step_ = "upgrade";
    beast::get_lowest_layer(*ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = c_.opts.idle_timeout.count() > 0 ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                            c_.opts.idle_timeout)
                                                      : websocket::stream_base::none();
    t.keep_alive_pings = true;
    ws_->set_option(t);
    ws_->read_message_max(c_.opts.max_message);
    ws_->auto_fragment(false);
    Headers headers = c_.opts.headers;
    std::string ua = c_.opts.user_agent;
    ws_->set_option(websocket::stream_base::decorator([headers, ua](websocket::request_type& req) {
      if (!ua.empty()) req.set(http::field::user_agent, ua);
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    ws_->async_handshake(res_, c_.ep.HostHeader(), c_.ep.target, [this](ErrorCode ec) {
      if (ec == websocket::error::upgrade_declined) {
        UpgradeRefused r;
        r.status = res_.result_int();
        for (const auto& f : res_) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        r.body = res_.body();
        std::string text = "websocket connect " + c_.label + ": upgrade refused: HTTP " + std::to_string(r.status);
        return ConnectFailed(Error::WithPayload(std::move(text), std::move(r)));
      }
      if (ec) return ConnectDone(ec);
      ConnectDone(ec);
    });
  }

  // Ends the connect phase with ec (success when empty).
  void ConnectDone(ErrorCode ec) {
    if (!ec) return ConnectFailed(Error());
    std::string detail = ec.message();
    if constexpr (kTls) {
      if (step_ == std::string_view("TLS handshake")) {
        long v = SSL_get_verify_result(ws_->next_layer().native_handle());
        if (v != X509_V_OK) detail = std::string("certificate verify failed: ") + X509_verify_cert_error_string(v);
      }
    }
    ConnectFailed(Error::New("websocket connect " + c_.label + ": " + step_ + ": " + detail));
  }

  void ConnectFailed(Error err) {
    finished_connect_ = true;
    timer_.cancel();
    {
      std::lock_guard<std::mutex> lock(c_.mu);
      if (c_.abort_reason) {
        err = Error::Wrap("websocket connect " + c_.label, c_.abort_reason);
      } else if (timed_out_) {
        err = Error::WithCause("websocket connect " + c_.label + ": timed out after " +
                                   DurationText(c_.opts.connect_timeout),
                               base::DeadlineExceeded());
      }
      if (err) Abort();
      c_.connect_done = true;
      c_.connect_err = err;
    }
    c_.cv.notify_all();
  }

  void OnRead(ErrorCode ec) {
    if (ec) {
      read_failed_ = true;
      Error rerr = ReadError(ec);
      c_.Fail(rerr, Error::WithCause("websocket write " + c_.label + ": " + rerr.message(), ErrClosed()));
      bool closing;
      {
        std::lock_guard<std::mutex> lock(c_.mu);
        closing = c_.close_started;
      }
      // A close handshake in progress finishes (or times out) on its own.
      if (ec != websocket::error::closed && !closing) Abort();
      return;
    }
    Message m;
    m.type = ws_->got_text() ? MessageType::kText : MessageType::kBinary;
    m.data = beast::buffers_to_string(rbuf_.data());
    rbuf_.consume(rbuf_.size());
    bool more;
    {
      std::lock_guard<std::mutex> lock(c_.mu);
      c_.inbox_bytes += m.data.size();
      c_.inbox.push_back(std::move(m));
      more = c_.inbox.size() < kInboxMessages && c_.inbox_bytes < c_.opts.max_message;
      if (!more) c_.read_paused = true;
    }
    c_.cv.notify_all();
    if (more) StartRead();
  }

  Error ReadError(ErrorCode ec) {
    const std::string prefix = "websocket read " + c_.label + ": ";
    {
      std::lock_guard<std::mutex> lock(c_.mu);
      if (c_.close_started) {
        CloseStatus st{ws_->reason().code, ReasonText()};
        return Error::WithPayload(prefix + "connection closed", std::move(st), ErrClosed());
      }
    }
    if (ec == websocket::error::closed) {
      CloseStatus st{ws_->reason().code, ReasonText()};
      std::string text = prefix + "closed by the peer with code " + std::to_string(st.code);
      if (!st.reason.empty()) text += " " + base::Quote(st.reason);
      return Error::WithPayload(std::move(text), std::move(st), ErrClosed());
    }
    if (ec == websocket::error::message_too_big) {
      return Error::Wrap(prefix + "over " + std::to_string(c_.opts.max_message) + " bytes", ErrMessageTooLarge());
    }
    if (ec == beast::error::timeout) {
      return Error::WithCause(prefix + "nothing received for " + DurationText(c_.opts.idle_timeout),
                              base::DeadlineExceeded());
    }
    return Error::New(prefix + ec.message());
  }

  std::string ReasonText() const {
    const auto& r = ws_->reason().reason;
    return std::string(r.data(), r.size());
  }

  Error WriteError(ErrorCode ec) {
    {
      std::lock_guard<std::mutex> lock(c_.mu);
      if (c_.close_started || ec == websocket::error::closed) return c_.WriteClosedError("connection closed");
    }
    return Error::New("websocket write " + c_.label + ": " + ec.message());
  }

  void FinishClose(Error err) {
    close_finished_ = true;
    timer_.cancel();
    // A read loop paused by a full inbox is not there to see the end.
    c_.Fail(Error::WithCause("websocket read " + c_.label + ": connection closed", ErrClosed()),
            c_.WriteClosedError("connection closed"));
    {
      std::lock_guard<std::mutex> lock(c_.mu);
      c_.close_done = true;
      c_.close_result = err;
    }
    c_.cv.notify_all();
  }

  Conn::Impl& c_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;  // connect and close deadlines
  std::optional<asio::ssl::context> ssl_;
  std::optional<websocket::stream<Next>> ws_;
  beast::flat_buffer rbuf_;
  websocket::response_type res_;
  http::request<http::empty_body> proxy_req_;
  beast::flat_buffer proxy_buf_;
  std::optional<http::response_parser<http::empty_body>> proxy_res_;
  const char* step_ = "";
  bool timed_out_ = false;
  bool finished_connect_ = false;
  bool read_failed_ = false;
  bool close_timed_out_ = false;
  bool close_finished_ = false;
  bool aborted_ = false;
};

}  // namespace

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

const std::string& Conn::host_label() const { return impl_->label; }

base::Result<Message> Conn::Read(const base::Ctx& ctx) {
  Impl& c = *impl_;
  if (ctx->Done()) return Error::Wrap("websocket read " + c.label, ctx->Err());
  base::Subscription sub = ctx->OnCancel([&c] {
    std::lock_guard<std::mutex> lock(c.mu);
    c.cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(c.mu);
  c.cv.wait(lock, [&] { return !c.inbox.empty() || c.read_err || ctx->Done(); });
  if (!c.inbox.empty()) {
    Message m = std::move(c.inbox.front());
    c.inbox.pop_front();
    c.inbox_bytes -= m.data.size();
    if (c.read_paused && !c.read_err) {
      c.read_paused = false;
      c.Post([&c] { c.link->StartRead(); });
    }
    return m;
  }
  if (c.read_err) return c.read_err;
  return Error::Wrap("websocket read " + c.label, ctx->Err());
}

base::Error Conn::Write(const base::Ctx& ctx, MessageType type, std::string data) {
  Impl& c = *impl_;
  if (ctx->Done()) return Error::Wrap("websocket write " + c.label, ctx->Err());
  auto op = std::make_shared<WriteOp>();
  op->type = type;
  op->data = std::move(data);
  base::Subscription sub = ctx->OnCancel([&c] {
    std::lock_guard<std::mutex> lock(c.mu);
    c.cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(c.mu);
  if (c.write_err) return c.write_err;
  c.writes.push_back(op);
  if (!c.writing) {
    c.writing = true;
    c.Post([&c] { c.link->PumpWrites(); });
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
  c.Post([&c] { c.link->Abort(); });
  return err;
}

base::Error Conn::Close(int code, std::string_view reason) {
  Impl& c = *impl_;
  std::unique_lock<std::mutex> lock(c.mu);
  if (!c.close_started) {
    c.close_started = true;
    if (!c.write_err) c.write_err = c.WriteClosedError("connection closed");
    c.FailQueuedLocked();
    std::string r(reason.substr(0, 123));
    c.Post([&c, code, r] { c.link->StartClose(code, r); });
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
  Conn::Impl& c = *impl;
  if (ep->tls) {
    auto link = std::make_unique<Link<true>>(c);
    if (Error err = link->Init()) return err;
    c.link = std::move(link);
  } else {
    auto link = std::make_unique<Link<false>>(c);
    if (Error err = link->Init()) return err;
    c.link = std::move(link);
  }
  c.thread = std::thread([&c] { c.ioc.run(); });
  c.Post([&c] { c.link->StartConnect(); });
  {
    base::Subscription sub = ctx->OnCancel([&c, ctx = ctx.get()] {
      {
        std::lock_guard<std::mutex> lock(c.mu);
        if (c.connect_done || c.abort_reason) return;
        c.abort_reason = ctx->Err();
      }
      c.Post([&c] { c.link->Abort(); });
    });
    std::unique_lock<std::mutex> lock(c.mu);
    c.cv.wait(lock, [&] { return c.connect_done; });
    if (c.connect_err) return c.connect_err;
  }
  c.Post([&c] { c.link->StartRead(); });
  return std::unique_ptr<Conn>(new Conn(std::move(impl)));
}

}  // namespace parleyd::ws
