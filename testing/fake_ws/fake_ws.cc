// The fake WebSocket server over Boost.Beast's blocking API: one thread per
// connection; Stop shuts the sockets down so every blocked call returns.
#include "testing/fake_ws/fake_ws.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <map>
#include <set>

#include "base/text.h"

namespace fake_ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using base::Error;
using ErrorCode = boost::system::error_code;

std::string UpgradeRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

void Peer::Echo() {
  for (;;) {
    auto m = Read();
    if (!m.ok() || Send(*m)) return;
  }
}

Behaviour EchoBehaviour() {
  return [](Peer& p) { p.Echo(); };
}

struct Refusal {
  int status = 0;
  std::string body;
  Headers headers;
};

struct Server::Impl {
  Behaviour behaviour;
  ServerOptions opts;
  asio::io_context ioc;  // owns the sockets; never run (blocking calls only)
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::ssl::context> ssl;
  std::thread accept_thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::set<int> fds;  // open connection sockets, shut down by Stop
  std::vector<std::thread> threads;
  std::vector<UpgradeRequest> requests;
  std::vector<CloseFrame> closes;
  size_t active = 0;
  std::optional<Refusal> refusal;

  void AcceptLoop();
  void RunConnection(tcp::socket sock);
  template <typename Stream>
  void Serve(Stream& stream, int fd, const std::string& server_name);
  void RecordClose(const websocket::close_reason& r) {
    {
      std::lock_guard<std::mutex> lock(mu);
      closes.push_back({static_cast<int>(r.code), std::string(r.reason.data(), r.reason.size())});
    }
    cv.notify_all();
  }
  void HangUntilStop() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return stopping; });
  }
};

namespace {

template <typename Ws>
class PeerImpl final : public Peer {
 public:
  PeerImpl(Server::Impl& s, Ws& ws, int fd, UpgradeRequest req) : s_(s), ws_(ws), fd_(fd), req_(std::move(req)) {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) {
        std::lock_guard<std::mutex> lock(mu_);
        pongs_.emplace_back(payload.data(), payload.size());
      } else if (kind == websocket::frame_type::close) {
        s_.RecordClose(ws_.reason());
      }
    });
  }

  const UpgradeRequest& request() const override { return req_; }

  base::Result<Message> Read() override {
    beast::flat_buffer buf;
    ErrorCode ec;
    ws_.read(buf, ec);
    if (ec) return Error::New("fake ws read: " + ec.message());
    return Message{!ws_.got_text(), beast::buffers_to_string(buf.data())};
  }

  base::Error Send(const Message& m) override {
    ErrorCode ec;
    ws_.auto_fragment(false);
    ws_.binary(m.binary);
    ws_.write(asio::buffer(m.data), ec);
    return ec ? Error::New("fake ws send: " + ec.message()) : Error();
  }

  base::Error SendFragmented(const Message& m, size_t fragment, bool ping_between) override {
    ErrorCode ec;
    ws_.auto_fragment(false);
    ws_.binary(m.binary);
    size_t off = 0;
    do {
      size_t n = std::min(fragment, m.data.size() - off);
      bool fin = off + n == m.data.size();
      ws_.write_some(fin, asio::buffer(m.data.data() + off, n), ec);
      if (ec) return Error::New("fake ws send: " + ec.message());
      off += n;
      if (!fin && ping_between) {
        ws_.ping(websocket::ping_data("between"), ec);
        if (ec) return Error::New("fake ws ping: " + ec.message());
      }
    } while (off < m.data.size());
    return Error();
  }

  base::Error Ping(std::string payload) override {
    ErrorCode ec;
    ws_.ping(websocket::ping_data(payload.substr(0, 125)), ec);
    return ec ? Error::New("fake ws ping: " + ec.message()) : Error();
  }

  base::Error Close(int code, std::string reason) override {
    ErrorCode ec;
    ws_.close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), ec);
    return ec ? Error::New("fake ws close: " + ec.message()) : Error();
  }

  void Drop() override { ::shutdown(fd_, SHUT_RDWR); }

  void Hang() override { s_.HangUntilStop(); }

  bool Readable(std::chrono::milliseconds wait) override {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) != 0;
  }

  std::vector<std::string> Pongs() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return pongs_;
  }

 private:
  Server::Impl& s_;
  Ws& ws_;
  int fd_;
  UpgradeRequest req_;
  mutable std::mutex mu_;
  std::vector<std::string> pongs_;
};

}  // namespace

template <typename Stream>
void Server::Impl::Serve(Stream& stream, int fd, const std::string& server_name) {
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  ErrorCode ec;
  http::read(stream, buf, req, ec);
  if (ec) return;
  std::optional<Refusal> refuse;
  Behaviour b;
  {
    std::lock_guard<std::mutex> lock(mu);
    refuse = refusal;
    b = behaviour;
  }
  if (!refuse && !websocket::is_upgrade(req)) refuse = Refusal{400, "not a websocket upgrade", {}};
  if (refuse) {
    http::response<http::string_body> res{static_cast<http::status>(refuse->status), 11};
    for (const auto& [k, v] : refuse->headers) res.set(k, v);
    res.set(http::field::content_type, "text/plain");
    res.body() = refuse->body;
    res.keep_alive(false);
    res.prepare_payload();
    http::write(stream, res, ec);
    return;
  }
  UpgradeRequest r;
  r.target = std::string(req.target());
  for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.server_name = server_name;
  websocket::stream<Stream&> ws(stream);
  ws.read_message_max(opts.max_message);
  ws.accept(req, ec);
  if (ec) return;
  {
    std::lock_guard<std::mutex> lock(mu);
    requests.push_back(r);
  }
  cv.notify_all();
  PeerImpl<websocket::stream<Stream&>> peer(*this, ws, fd, std::move(r));
  if (b) b(peer);
}

void Server::Impl::RunConnection(tcp::socket sock) {
  int fd = sock.native_handle();
  ErrorCode ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  if (ssl) {
    asio::ssl::stream<tcp::socket> tls(std::move(sock), *ssl);
    ErrorCode ec;
    tls.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) {
      const char* sni = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
      Serve(tls, fd, sni ? sni : "");
    }
    std::lock_guard<std::mutex> lock(mu);
    fds.erase(fd);  // before the socket closes and its number can be reused
  } else {
    Serve(sock, fd, "");
    std::lock_guard<std::mutex> lock(mu);
    fds.erase(fd);
  }
}

void Server::Impl::AcceptLoop() {
  for (;;) {
    ErrorCode ec;
    tcp::socket sock(ioc);
    acceptor->accept(sock, ec);
    std::lock_guard<std::mutex> lock(mu);
    if (stopping) return;
    if (ec) {
      if (ec == asio::error::connection_aborted) continue;
      return;
    }
    fds.insert(sock.native_handle());
    ++active;
    threads.emplace_back([this, s = std::move(sock)]() mutable {
      RunConnection(std::move(s));
      {
        std::lock_guard<std::mutex> lock(mu);
        --active;
      }
      cv.notify_all();
    });
  }
}

Server::Server(Behaviour behaviour, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->behaviour = std::move(behaviour);
  impl_->opts = std::move(options);
}

Server::~Server() { Stop(); }

base::Error Server::Start() {
  Impl& s = *impl_;
  if (s.opts.tls) {
    auto cert = MakeSelfSignedCert(s.opts.cert_hosts);
    if (!cert.ok()) return cert.error();
    cert_pem_ = cert->cert_pem;
    s.ssl.emplace(asio::ssl::context::tls_server);
    ErrorCode ec;
    s.ssl->use_certificate_chain(asio::buffer(cert->cert_pem), ec);
    if (!ec) s.ssl->use_private_key(asio::buffer(cert->key_pem), asio::ssl::context::pem, ec);
    if (ec) return Error::New("fake ws: TLS setup: " + ec.message());
  }
  ErrorCode ec;
  s.acceptor.emplace(s.ioc);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor->open(ep.protocol(), ec);
  if (!ec) s.acceptor->bind(ep, ec);
  if (!ec) s.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::New("fake ws: listen: " + ec.message());
  port_ = s.acceptor->local_endpoint().port();
  s.accept_thread = std::thread([&s] { s.AcceptLoop(); });
  return Error();
}

void Server::Stop() {
  Impl& s = *impl_;
  if (!s.accept_thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.stopping = true;
    ::shutdown(s.acceptor->native_handle(), SHUT_RDWR);
    for (int fd : s.fds) ::shutdown(fd, SHUT_RDWR);
  }
  s.cv.notify_all();
  s.accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    threads.swap(s.threads);
  }
  for (auto& t : threads) t.join();
  ErrorCode ec;
  s.acceptor->close(ec);
}

std::string Server::url(std::string_view target) const {
  return std::string(impl_->opts.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

void Server::RefuseUpgrades(int status, std::string body, Headers headers) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->refusal = Refusal{status, std::move(body), std::move(headers)};
}

void Server::SetBehaviour(Behaviour behaviour) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->behaviour = std::move(behaviour);
}

std::vector<UpgradeRequest> Server::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

std::vector<CloseFrame> Server::closes() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->closes;
}

bool Server::WaitUpgrades(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

bool Server::WaitCloses(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->closes.size() >= n; });
}

size_t Server::active() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->active;
}

bool Server::WaitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->active == 0; });
}

}  // namespace fake_ws
