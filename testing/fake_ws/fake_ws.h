// A local WebSocket server for tests of WebSocket clients (and the base of the
// fake platform servers that speak over WebSocket): 127.0.0.1 on an ephemeral
// port, plain ws:// or wss:// with a freshly made self-signed certificate.
//
// Every accepted connection runs a scripted behaviour on a thread of its own.
// A behaviour drives the server side through Peer: read, send whole or
// fragmented messages, ping, close, drop the TCP connection, or hang without
// ever reading (so a close frame is never answered). Upgrades can be refused
// with an HTTP status. Every upgrade request (target, headers, TLS server name)
// and every close frame received is recorded.
//
// Thread safety: Start and Stop from the owning thread; behaviours run on
// connection threads; the other Server methods from any thread. A Peer belongs
// to its behaviour's thread. Stop wakes every blocked Peer call and joins every
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace fake_ws {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Message {
  bool binary = false;
  std::string data;
};

struct UpgradeRequest {
  std::string target;  // path and query as sent
  Headers headers;
  std::string server_name;  // TLS SNI, empty without
  std::string Header(std::string_view name) const;
};

struct CloseFrame {
  int code = 0;
  std::string reason;
};

// The server side of one connection, handed to a behaviour.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual const UpgradeRequest& request() const = 0;
  // The next whole message. Pings are answered and pongs recorded meanwhile;
  // a close frame is answered (and recorded) and ends with an error.
  virtual base::Result<Message> Read() = 0;
  virtual base::Error Send(const Message& m) = 0;
  // Sends m in frames of at most `fragment` bytes, with a ping between the
  // frames when ping_between is set.
  virtual base::Error SendFragmented(const Message& m, size_t fragment, bool ping_between) = 0;
  virtual base::Error Ping(std::string payload) = 0;
  // Sends a close frame and reads until the client's answer.
  virtual base::Error Close(int code, std::string reason) = 0;
  // Ends the TCP connection without a close frame.
  virtual void Drop() = 0;
  // Never reads again; returns when the server stops.
  virtual void Hang() = 0;
  // Waits up to `wait` for the client to send something (or the connection
  // or the server to end); true then, and Read will not block long. A
  // message the stream already buffered may not show here, so loops that
  // interleave their own sends with reads call Readable with a short wait.
  virtual bool Readable(std::chrono::milliseconds wait) = 0;
  // Payloads of the pongs received so far.
  virtual std::vector<std::string> Pongs() const = 0;

  // Sends every message back until the connection ends.
  void Echo();
};

using Behaviour = std::function<void(Peer&)>;

// Echo for every connection.
Behaviour EchoBehaviour();

struct ServerOptions {
  bool tls = false;
  // Names the certificate is made for (IP addresses or DNS names).
  std::vector<std::string> cert_hosts = {"127.0.0.1", "localhost"};
  size_t max_message = 64u << 20;
};

class Server {
 public:
  explicit Server(Behaviour behaviour, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  base::Error Start();
  void Stop();

  uint16_t port() const { return port_; }
  // "ws://127.0.0.1:<port><target>" (wss:// with TLS).
  std::string url(std::string_view target = "/") const;
  // The certificate of a TLS server in PEM (trust it with Options::extra_ca_pem).
  const std::string& cert_pem() const { return cert_pem_; }

  // Later upgrades are answered with this HTTP status and body instead.
  void RefuseUpgrades(int status, std::string body, Headers headers = {});
  // Replaces the behaviour for later connections.
  void SetBehaviour(Behaviour behaviour);

  std::vector<UpgradeRequest> requests() const;
  std::vector<CloseFrame> closes() const;
  // Waits until n upgrades were accepted / n close frames received; false on
  // timeout.
  bool WaitUpgrades(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitCloses(size_t n, std::chrono::milliseconds timeout) const;
  // Connections whose behaviour has not returned.
  size_t active() const;
  bool WaitIdle(std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::string cert_pem_;
};

// A self-signed certificate and its key in PEM, for names (IP addresses and
// DNS names go into the subjectAltName).
struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};
base::Result<TestCert> MakeSelfSignedCert(const std::vector<std::string>& names);

}  // namespace fake_ws
