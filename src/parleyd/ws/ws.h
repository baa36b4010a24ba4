// WebSocket client used by the long-lived platform connections (Slack Socket
// Mode, the Discord gateway, the Feishu long connection): wss:// with the
// system trust store (SNI and host-name verification), plain ws:// for local
// servers, an optional HTTP proxy reached with CONNECT, text and binary
// messages (fragmented messages arrive reassembled), pings answered on their
// own, optional keep-alive pings, a close handshake with a bounded wait, a cap
// on the size of one message and extra headers on the upgrade request.
//
// Reading is done ahead by the connection itself: a background read keeps
// answering pings and queues a few whole messages, and Read takes the next one.
// A Read that its context ends returns at once and loses nothing; the next Read
// gets the message. A Write that its context ends before the message went out
// fails with the context's error; when the message was already partly sent the
// connection is failed too (a frame cannot be taken back).
//
// Error texts name the host and port but never the path or the query of the
// URL, nor header values: socket URLs that carry tickets and Authorization
// headers stay out of logs. Errors carry payloads: CloseStatus when the peer
// closed the connection, UpgradeRefused when the server answered the upgrade
// with another HTTP status. Cancellation keeps Canceled() or
// DeadlineExceeded() in the chain.
//
// Every connection runs one I/O thread of its own (joined when the Conn is
// destroyed); the blocking calls hand their work to it.
//
// Thread safety: one thread reads (Read) while any number of threads write
// (Write calls are serialised internally and go out whole, in call order);
// Close may be called from any thread, also while Read and Write are blocked,
// which it wakes. The Conn must outlive every call on it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace parleyd::ws {

using Headers = std::vector<std::pair<std::string, std::string>>;

enum class MessageType { kText, kBinary };

struct Message {
  MessageType type = MessageType::kText;
  std::string data;
};

// Close codes (RFC 6455 section 7.4.1) the gateway uses; any code from 1000
// to 4999 may be sent.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kClosePolicy = 1008;
inline constexpr int kCloseTooBig = 1009;

// Payload of the error that Read returns after the peer closed the connection
// with a close frame (code 1005 when the frame carried none).
struct CloseStatus {
  int code = 0;
  std::string reason;
};

// Payload of the error of a refused upgrade: the server's HTTP answer.
struct UpgradeRefused {
  int status = 0;
  Headers headers;
  std::string body;
};

struct Options {
  // Extra headers of the upgrade request (Authorization, Origin,
  // Sec-WebSocket-Protocol, ...). Their values never appear in error texts.
  Headers headers;
  std::string user_agent = "parleyd";
  // Limit for resolving, connecting, the proxy, TLS and the upgrade together.
  std::chrono::milliseconds connect_timeout{30000};
  // How long Close waits for the peer's close frame (and the end of the
  // connection) before it drops the connection itself.
  std::chrono::milliseconds close_timeout{5000};
  // Zero: off. Otherwise a ping is sent when nothing arrived for half of it,
  // and the connection fails when nothing arrived for the whole of it.
  std::chrono::milliseconds idle_timeout{0};
  // Largest message accepted (reassembled size, in bytes); a larger one fails
  // the connection with ErrMessageTooLarge() and close code 1009.
  size_t max_message = 16u << 20;
  // HTTP proxy for the connection, "http://[user:password@]host[:port]".
  // nullopt: from the environment (HTTPS_PROXY / https_proxy for wss,
  // HTTP_PROXY / http_proxy for ws, ALL_PROXY, honouring NO_PROXY; loopback
  // hosts never use one from there). Empty: no proxy.
  std::optional<std::string> proxy;
  // Extra trusted certificate authorities in PEM, on top of the system store
  // (private deployments, tests).
  std::string extra_ca_pem;
};

// Sentinels found in the chain of errors.
const base::Error& ErrClosed();           // "websocket: connection closed"
const base::Error& ErrMessageTooLarge();  // "websocket: message too large"

// The peer's close status in the chain of err, if the peer closed.
std::optional<CloseStatus> PeerClose(const base::Error& err);

class Conn {
 public:
  ~Conn();  // drops the connection if Close was not called
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The next whole message. After the connection ends, messages that arrived
  // before are still returned, then the error that ended it (ErrClosed() with
  // CloseStatus after the peer's or our close, ErrMessageTooLarge(), a read
  // error).
  base::Result<Message> Read(const base::Ctx& ctx);

  // Sends one message of the given type. Returns ErrClosed() in the chain once
  // the connection is closing or failed.
  base::Error Write(const base::Ctx& ctx, MessageType type, std::string data);
  base::Error WriteText(const base::Ctx& ctx, std::string data) {
    return Write(ctx, MessageType::kText, std::move(data));
  }

  // Sends a close frame with code and reason (reason up to 123 bytes), waits
  // at most close_timeout for the peer's answer and ends the connection.
  // Messages queued by concurrent Writes that have not started are dropped
  // with ErrClosed(). Returns success when the handshake completed; later
  // calls return at once. Blocked Reads return ErrClosed().
  base::Error Close(int code = kCloseNormal, std::string_view reason = "");

  // "host:port" of the URL, for logs.
  const std::string& host_label() const;

  struct Impl;

 private:
  friend base::Result<std::unique_ptr<Conn>> Connect(const base::Ctx&, const std::string&, const Options&);
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Opens a connection to a ws:// or wss:// URL (the path and query are sent as
// the request target). A refused upgrade fails with UpgradeRefused.
base::Result<std::unique_ptr<Conn>> Connect(const base::Ctx& ctx, const std::string& url, const Options& options = {});

}  // namespace parleyd::ws
