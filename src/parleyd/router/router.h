// Router is the MessageHandler every transport feeds. It keeps one queue (32
// places) and one worker thread per conversation (user ID "::" chat ID), so
// the messages of one conversation are handled strictly in arrival order and
// never concurrently. A worker offers each message to the slash commands; any
// other message becomes an agent turn, run by a Turn (turn.h), which steers
// the messages that arrive meanwhile into it. Errors reach the chat as
// "error: %v".
//
// /stop is the exception to arrival order: HandleInbound hands it straight to
// the conversation's running Turn (dropping the messages still queued behind
// it), so it never waits behind the turn or gets steered into it. A /stop
// that finds nothing running is queued and answered by its command handler.
// The stop button of a streamed answer sends "/stop <token>"; a press whose
// token is not the running turn's is answered as if nothing ran.
//
// Host mode: New(...) with a MemoryStore, the host pool and SetDatedCwd(true).
// Standalone mode: New(...) with a FileStore and the configured pool.
//
// Thread safety: HandleInbound, SetTransport, SetDatedCwd and Shutdown may be
// called from any thread at any time. One lock guards the queue map, the
// running turns, the closed flag and the transport reference; it is never held
// while waiting (Turn::Stop only marks and cancels).
// Workers run under a context of the router that ends at Shutdown, so a hung
// turn cannot hold Shutdown up beyond its grace period.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "parleyd/command/command.h"
#include "parleyd/hostclient/pool.h"
#include "parleyd/router/turn.h"
#include "parleyd/state/state.h"
#include "parleyd/transport/transport.h"

namespace parleyd::router {

inline constexpr size_t kQueueSize = 32;
// How long Shutdown lets running turns finish before it cancels them.
inline constexpr auto kShutdownGrace = std::chrono::seconds(2);

class Router : public transport::MessageHandler {
 public:
  // No queues yet; dated working directories off.
  Router(transport::TransportPtr tr, std::shared_ptr<command::Router> commands, std::shared_ptr<state::Store> store,
         std::shared_ptr<hostclient::ProcessPool> pool, std::string conversation_cwd);
  ~Router() override;  // Shutdown
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Queues the message for its conversation (starting its worker on the first
  // message). Fails with "router: shut down" after Shutdown, or with ctx's
  // error if ctx ends while the queue is full.
  base::Error HandleInbound(const base::Ctx& ctx, transport::InboundMessage msg) override;
  // The transport for replies and for the bridges of turns that start later.
  // Running turns keep theirs. Ignored after Shutdown.
  void SetTransport(transport::TransportPtr tr);
  // Each turn works in <conversation dir>/<local YYYY-MM-DD>.
  void SetDatedCwd(bool on);
  // Clock given to each turn's bridge (tests).
  void SetBridgeClock(std::shared_ptr<base::TimeSource> clock);
  // Refuses new messages, closes every queue, lets running turns and commands
  // finish for up to `grace`, then cancels the workers' context and waits for
  // every worker to end. Idempotent.
  void Shutdown(std::chrono::milliseconds grace = kShutdownGrace);

 private:
  using Queue = MessageQueue;
  void worker(std::shared_ptr<Queue> q);
  Turn::Outcome runTurn(const base::Ctx& ctx, const transport::InboundMessage& msg, Queue& q);
  // Stops the running turn of msg's conversation if msg is a /stop for it.
  bool stopRunning(const transport::InboundMessage& msg, const std::vector<std::string>& args);
  void sendErrorReply(const base::Ctx& ctx, const std::string& chat_id, const base::Error& err);
  transport::TransportPtr currentTransport();
  command::Env envFor(const transport::InboundMessage& msg) const;

  std::shared_ptr<command::Router> commands_;
  std::shared_ptr<state::Store> state_;
  std::shared_ptr<hostclient::ProcessPool> pool_;
  std::shared_ptr<command::HostPool> poolView_;
  const std::string conversationCwd_;
  std::atomic<bool> datedCwd_{false};
  base::Ctx ctx_;  // workers' context; ends at Shutdown
  base::CancelFunc cancel_;

  std::mutex mu_;
  transport::TransportPtr tr_;                         // guarded by mu_
  std::map<std::string, std::shared_ptr<Queue>> queues_;  // guarded by mu_
  std::map<std::string, Turn*> running_;               // guarded by mu_
  uint64_t turnSerial_ = 0;                            // guarded by mu_
  const uint64_t tokenBase_;  // differs between runs, so old buttons match no turn
  bool closed_ = false;                                // guarded by mu_
  std::vector<std::thread> workers_;                   // guarded by mu_
  std::shared_ptr<base::TimeSource> clock_;              // guarded by mu_
  std::mutex shutdownMu_;                              // serialises Shutdown

  std::mutex activeMu_;
  std::condition_variable activeCv_;
  int active_ = 0;  // running workers; guarded by activeMu_
};

std::unique_ptr<Router> New(transport::TransportPtr tr, std::shared_ptr<command::Router> commands,
                            std::shared_ptr<state::Store> store, std::shared_ptr<hostclient::ProcessPool> pool,
                            std::string conversation_cwd);

// The error of HandleInbound after Shutdown: "router: shut down" (a sentinel).
const base::Error& ErrShutDown();

// The conversation key: user ID "::" chat ID.
std::string convKey(const transport::InboundMessage& msg);

}  // namespace parleyd::router
