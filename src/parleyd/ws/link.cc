// The I/O side of a WebSocket connection over Boost.Beast, the only file of
// the gateway that includes Asio or Beast: every connection runs its own
// io_context on one thread; conn.cc hands work to it and waits.
#include "parleyd/ws/link.h"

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

namespace parleyd::ws::internal {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using base::Error;
using ErrorCode = boost::system::error_code;

std::string DurationText(std::chrono::milliseconds d) {
  return base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

template <bool kTls>
class BeastLink final : public Link {
 public:
  using Next = std::conditional_t<kTls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

  explicit BeastLink(Shared& c) : c_(c), work_(ioc_.get_executor()), resolver_(ioc_), timer_(ioc_) {}
  ~BeastLink() override {
    if (thread_.joinable()) {
      asio::post(ioc_, [this] {
        Abort();
        ioc_.stop();
      });
      thread_.join();
    }
  }

  void Run() {
    thread_ = std::thread([this] { ioc_.run(); });
  }

  void Post(std::function<void()> fn) override { asio::post(ioc_, std::move(fn)); }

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
      ws_.emplace(ioc_, *ssl_);
    } else {
      ws_.emplace(ioc_);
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
        // Small frames (acks, heartbeats) go out at once.
        ErrorCode ignored;
        beast::get_lowest_layer(*ws_).socket().set_option(tcp::no_delay(true), ignored);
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
        c_.Fail(Error::WithCause("websocket read " + c_.label + ": connection lost: " + ec.message(), ErrClosed()),
                Error::WithCause(err.message(), ErrClosed()));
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
      c_.Fail(rerr, c_.WriteClosedError("connection closed"));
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

  Shared& c_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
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

template <bool kTls>
base::Result<std::unique_ptr<Link>> Make(Shared& s) {
  auto link = std::make_unique<BeastLink<kTls>>(s);
  if (Error err = link->Init()) return err;
  link->Run();
  return std::unique_ptr<Link>(std::move(link));
}

}  // namespace

base::Result<std::unique_ptr<Link>> NewLink(Shared& s) { return s.ep.tls ? Make<true>(s) : Make<false>(s); }

}  // namespace parleyd::ws::internal
