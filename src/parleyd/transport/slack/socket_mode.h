// Slack Socket Mode: the connection loop.
//
// SocketMode::Run asks apps.connections.open (app-level token) for a socket
// URL, connects, and reads envelopes. Every envelope that carries an
// envelope_id is acknowledged ({"envelope_id": ...}) before it is handed on;
// an envelope whose ack could not be written is not handed on (Slack sends it
// again). Slack delivers at least once, so envelopes and Events API events
// already handed on (by envelope_id and event_id, over the last few hundred)
// are acknowledged again but not handed on twice. A "disconnect" message
// (refresh_requested, warning, or a reason not known here) opens the
// replacement connection first and then closes the old one. Two reasons are
// different: link_disabled (Socket Mode turned off for the app) closes the
// connection and ends Run with an error that says so, and
// too_many_websockets closes it and tries again only after the back-off
// wait, which grows while Slack keeps refusing. A dropped or failed socket
// leads to a fresh URL after an exponential back-off with jitter, logged at
// info with the attempt number and the wait. An app token that Slack refuses
// (invalid_auth and the like) ends Run.
//
// Thread safety: a SocketMode object
// belongs to the thread that calls Run (once at a time); Run calls deliver on
// that thread.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/context.h"
#include "base/error.h"
#include "parleyd/transport/slack/envelope.h"
#include "parleyd/transport/slack/web_api.h"
#include "parleyd/ws/reconnect.h"

namespace parleyd::slack {

// Disconnect reasons that are not a refresh.
inline constexpr const char* kLinkDisabled = "link_disabled";
inline constexpr const char* kTooManyWebsockets = "too_many_websockets";

struct SocketModeOptions {
  LogFn Log;
  ws::BackoffOptions Backoff;
  std::function<double()> Random;  // jitter source; null: seeded from the system
  // WebSocket settings (tests: extra trusted CA; proxy from the environment
  // when unset).
  std::string ExtraCAPem;
  std::optional<std::string> Proxy;
  // Keep-alive: pings after half of it without traffic, a new connection
  // after all of it.
  std::chrono::milliseconds IdleTimeout{std::chrono::seconds(60)};
};

class SocketMode {
 public:
  using Deliver = std::function<base::Error(const base::Ctx& ctx, Envelope env)>;

  SocketMode(const WebAPI& api, SocketModeOptions opts);

  // Runs until ctx ends (then returns its error), deliver fails (that error),
  // or the app token is refused (that error).
  base::Error Run(const base::Ctx& ctx, const Deliver& deliver);

 private:
  base::Error Session(const base::Ctx& ctx, int attempt, const Deliver& deliver, ws::Reconnector& rc);
  // True when the envelope (or its event) was handed on before; remembers it.
  bool AlreadySeen(const Envelope& env);
  void Remember(const std::string& key);

  const WebAPI& api_;
  SocketModeOptions opts_;
  std::deque<std::string> seen_order_;
  std::unordered_set<std::string> seen_;
};

}  // namespace parleyd::slack
