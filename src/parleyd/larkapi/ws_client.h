// The long-connection event client of the Feishu/Lark open platform: the app
// opens a WebSocket to the platform itself and receives its events over it,
// so no public callback address is needed.
//
// Start asks POST <domain>/callback/ws/endpoint with the app's ID and secret
// for the socket URL and the client settings (ping interval, reconnect count,
// interval and nonce), connects, and then: sends a ping control frame every
// ping interval (a pong's payload may carry new settings, which apply from
// then on); joins split data frames (message_id/sum/seq); decodes each event,
// hands it to the dispatcher on a task of its own (at most
// max_concurrent_events at once; the reader waits for a free place) and
// answers it with a response frame ({"code":200}, or 500 when the handler
// failed, so the platform delivers it again). Events are de-duplicated by
// event ID over the last events handed on (EventDedup, possibly shared with
// the clients before this one): a redelivered event
// is answered again but not handed on twice; one whose handler is still
// running is left unanswered (the platform tries again later), and one whose
// handler failed is forgotten, so its redelivery is handled.
//
// A dropped socket reconnects with a fresh endpoint call: the first wait is a
// random share of the reconnect nonce, later ones the reconnect interval; a
// reconnect count of 0 or more bounds the attempts in a row (-1: no bound).
// Credentials that the platform refuses (client-side refusals of the
// endpoint call, and an upgrade refused with handshake status 403) end Start
// with that error; any other refused upgrade (such as status 514) is retried
// with the reconnect waits.
//
// Start returns only when ctx ends (its error), Stop is called (success), the
// platform refuses the client or it cannot reconnect (that error). Whatever the
// reason, the connection is closed before Start returns, every event task
// has been joined, and the client never delivers another event: Stop makes
// the client final (a later Start returns at once).
//
// Secrets: the app secret goes only into the endpoint call's body; the socket
// URL (which carries connection tickets) is never logged or put in an error.
//
// Thread safety: Start runs on one thread at a time; Stop, config() and
// connected() may be called from any thread, also from inside a handler.
// Handlers run on the client's event tasks, several at once; the context they
// get ends when the client stops.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "parleyd/httpx/httpx.h"
#include "parleyd/larkapi/common.h"
#include "parleyd/larkapi/event.h"
#include "parleyd/logx/logx.h"

namespace parleyd::larkapi {

// Client settings of the long connection (the platform's "ClientConfig",
// times in seconds on the wire).
struct ClientConfig {
  int reconnect_count = -1;  // -1: no bound
  std::chrono::seconds reconnect_interval{120};
  std::chrono::seconds reconnect_nonce{30};
  std::chrono::seconds ping_interval{120};
};

// Updates cfg from a "ClientConfig" JSON object ("ReconnectCount",
// "ReconnectInterval", "ReconnectNonce", "PingInterval"); absent members keep
// their value, intervals below 1 s are ignored, a wrong type is an error.
base::Error ApplyClientConfig(const Json& obj, ClientConfig* cfg);

struct Endpoint {
  std::string url;  // wss://... with the connection's "device_id" and "service_id"
  ClientConfig config;
};

// The handshake status (header "Handshake-Status" of a refused upgrade) of
// an app the platform refuses: final. Every other refusal is retried.
inline constexpr const char* kHandshakeForbidden = "403";

// Endpoint-call codes.
inline constexpr int64_t kEndpointSystemBusy = 1;
inline constexpr int64_t kEndpointInternalError = 1000040343;
inline constexpr int64_t kEndpointExceedConnLimit = 1000040350;

// POST <base_url>/callback/ws/endpoint with {"AppID", "AppSecret"}. A non-zero
// code is an APIError; errors start with "feishu ws endpoint:".
base::Result<Endpoint> FetchEndpoint(const base::Ctx& ctx, const httpx::Client& http, const std::string& base_url,
                                     const std::string& app_id, const std::string& app_secret);

// The memory of the event IDs a long connection has handed on, oldest
// forgotten first beyond its capacity. A client makes its own unless given
// one; whoever replaces clients (a transport rebuilt with new settings) hands
// the same one to each, so an event the platform delivers again after the
// switch is still recognised.
//
// Thread safety: every operation takes the object's lock; safe from any
// thread and shared by any number of clients.
class EventDedup {
 public:
  enum class Seen { kNew, kRunning, kHandled };
  explicit EventDedup(size_t capacity = 4096) : capacity_(std::max<size_t>(capacity, 1)) {}
  // kNew: the ID was unknown and is now marked running. Otherwise what it is.
  Seen Begin(const std::string& event_id);
  // The handler succeeded (the ID is kept as handled) or failed (forgotten,
  // so that a redelivery is handled).
  void Finish(const std::string& event_id, bool ok);
  void Forget(const std::string& event_id);
  size_t size() const;

 private:
  void forgetLocked(const std::string& event_id);
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<std::string> order_;                // oldest first
  std::unordered_map<std::string, bool> seen_;   // ID -> handled
};

struct WSOptions {
  std::string app_id;
  std::string app_secret;
  // Open-platform base URL; empty: kFeishuBaseURL.
  std::string domain;
  int log_level = 0;  // 1 debug .. 4 error; 0 means 3
  std::shared_ptr<logx::Logger> logger;
  std::shared_ptr<const Dispatcher> dispatcher;  // required
  bool auto_reconnect = true;
  size_t max_concurrent_events = 16;
  size_t dedup_capacity = 4096;  // of the client's own memory (no dedup given)
  // Shared memory of handed-on event IDs; null: the client's own.
  std::shared_ptr<EventDedup> dedup;
  std::chrono::milliseconds endpoint_timeout{30000};
  // Largest event payload (joined), in bytes.
  size_t max_event_bytes = 16u << 20;
  // Tests and special setups.
  std::function<double()> random;  // [0, 1), for the nonce; null: seeded
  // Waits d unless ctx ends (then its error); null: base::SleepFor.
  std::function<base::Error(const base::Ctx& ctx, base::Clock::duration d)> sleep;
  std::optional<std::string> proxy;  // as ws::Options::proxy
  std::string extra_ca_pem;
};

class WSClient {
 public:
  explicit WSClient(WSOptions opts);
  ~WSClient();  // stops and waits for a running Start
  WSClient(const WSClient&) = delete;
  WSClient& operator=(const WSClient&) = delete;

  base::Error Start(const base::Ctx& ctx);
  // Closes the connection, ends Start and makes the client final. Idempotent;
  // does not wait for running handlers (Start joins them before it returns).
  void Stop();

  // The settings in force (from the endpoint call and later pongs).
  ClientConfig config() const;
  // True while a connection is open.
  bool connected() const;
  // Successful connections so far.
  int connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace parleyd::larkapi
