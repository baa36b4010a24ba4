// The Discord gateway session (API v10, JSON encoding): one WebSocket
// connection at a time to the URL from GET /gateway/bot, kept alive and
// reconnected for the life of the session.
//
// Open connects, waits for Hello, starts the heartbeat (the first beat after
// a random share of the interval, then one per interval) and identifies with
// the configured intents; it returns once READY arrived. From then on a
// thread of the session reads the connection: every dispatch's sequence
// number is kept, READY's session_id and resume_gateway_url are remembered,
// and the events go to the handlers in the order they arrived, on dispatch
// threads of their own (so a slow handler never holds up heartbeats): READY
// and messages on one, interactions on another, so that a button press is
// answered within Discord's three seconds also while a message handler is
// busy (downloading an attachment, sending a notice).
//
// A connection that ends (network loss, a close frame, a heartbeat that
// was not acknowledged before the next one was due, Reconnect op 7) is
// replaced: with a session to resume the new connection goes to the resume
// URL and sends Resume with the last sequence number, so that the gateway
// replays what was missed; Invalid Session (op 9) with d=false, or the close
// codes 4007 and 4009, start a fresh session with Identify after a short
// random wait. The close codes 4004 and 4010 to 4014 are final: the session
// ends and failed() fires with that error. Reconnection waits back off from
// 1 s to 30 s with jitter, the first retry after a lost connection is
// immediate.
//
// Thread safety: Open, Close and the accessors may be called from any thread;
// Open at most once at a time. Handlers are set before Open; the ready and
// message handlers run one at a time on the message thread, the interaction
// handler one at a time on the interaction thread, the two concurrently.
// Close is final, idempotent and joins every thread of the session; it must
// not be called from a handler.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "parleyd/transport/discord/payload.h"
#include "parleyd/transport/discord/rest.h"
#include "parleyd/transport/log.h"
#include "parleyd/ws/ws.h"

namespace parleyd::discord {

using LogFn = transport::LogFn;  // where the log lines go

// Guilds, guild messages, direct messages; no privileged intent.
inline constexpr int kDefaultIntents = 1 + 512 + 4096;

struct GatewayOptions {
  std::string token;
  int intents = kDefaultIntents;
  LogFn log;
  // From the start of a connection to READY (or RESUMED).
  std::chrono::milliseconds handshake_timeout{30000};
  std::chrono::milliseconds reconnect_initial{1000};
  std::chrono::milliseconds reconnect_max{30000};
  // Wait before a fresh Identify after Invalid Session: between min and max.
  std::chrono::milliseconds invalid_session_min{1000};
  std::chrono::milliseconds invalid_session_max{5000};
  // Numbers in [0, 1) for the heartbeat and back-off jitter; null: seeded
  // from the system.
  std::function<double()> random;
  ws::Options ws;  // proxy, extra CAs, close timeout
};

// The system this program was built for, as Identify's properties.os
// names it: "linux", "darwin", "freebsd", ...
const char* BuildOS();

struct GatewayHandlers {
  std::function<void(const Ready&)> ready;
  std::function<void(const Message&)> message_create;
  std::function<void(const Interaction&)> interaction_create;
};

// How a connection ended; found in the chain of its error.
struct ConnectionEnd {
  enum Kind { kLost, kReconnect, kInvalidSession, kZombie, kClosed } kind = kLost;
  int close_code = 0;      // kClosed
  bool resumable = true;   // kInvalidSession: the d flag
};

class Gateway {
 public:
  Gateway(const Rest& rest, GatewayOptions opts);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  void SetHandlers(GatewayHandlers h);

  // Connects and identifies; returns once READY arrived. Errors: "discord
  // gateway: get gateway URL: %w", "discord gateway: %w" (connection,
  // handshake or close, e.g. "... closed by the peer with code 4004 ...").
  base::Error Open(const base::Ctx& ctx);

  // Closes the connection with code 1000 (which ends the session on Discord's
  // side) and stops every thread. Returns the close handshake's error.
  base::Error Close();

  // Fires when the session ended for good after Open succeeded (a final close
  // code); fatal() then tells why.
  base::Ctx failed() const { return failed_; }
  base::Error fatal() const;

  std::string session_id() const;
  int64_t sequence() const;

  // True for the close codes after which reconnecting is pointless.
  static bool FinalCloseCode(int code);

 private:
  struct Conn;

  base::Error Connect(const base::Ctx& ctx, std::unique_ptr<Conn>* out);
  base::Error Step(const base::Ctx& ctx, Conn& c);
  base::Error HandlePayload(const base::Ctx& ctx, Conn& c, const Payload& p);
  base::Error Send(const base::Ctx& ctx, Conn& c, const Json& payload);
  // Events waiting for one dispatch thread.
  struct Lane {
    std::deque<Payload> queue;
    std::thread thread;
  };
  void Run(std::unique_ptr<Conn> c);
  void Dispatch(Lane& lane);
  void Enqueue(Payload p);
  void EndConn(std::unique_ptr<Conn> c, int code);
  double Random();
  base::Error Wait(std::chrono::milliseconds d);

  const Rest& rest_;
  const GatewayOptions opts_;
  GatewayHandlers handlers_;

  base::Ctx stop_;
  base::CancelFunc fire_stop_;
  base::Ctx failed_;
  base::CancelFunc fire_failed_;

  mutable std::mutex mu_;
  bool closing_ = false;
  std::string gateway_url_;
  std::string session_id_;
  std::string resume_url_;
  int64_t seq_ = 0;
  bool have_seq_ = false;
  std::shared_ptr<ws::Conn> live_;  // the connection Close shuts
  base::Error fatal_;
  std::thread runner_;
  std::mt19937_64 rng_;

  std::mutex q_mu_;
  std::condition_variable q_cv_;
  bool q_stop_ = false;
  Lane messages_;      // READY, MESSAGE_CREATE
  Lane interactions_;  // INTERACTION_CREATE
};

}  // namespace parleyd::discord
