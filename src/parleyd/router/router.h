// Router is the MessageHandler every transport feeds. It keeps one queue (32
// places) per conversation (user ID "::" chat ID) and serves the queues on a
// small set of worker threads, so the messages of one conversation are handled
// strictly in arrival order and never concurrently. A worker offers each
// message to the slash commands; any other message becomes an agent turn, run
// by a Turn (turn.h), which steers the messages that arrive meanwhile into it.
// Errors reach the chat as "error: %v".
//
// Workers and waiting: a conversation with queued messages is served by one
// worker until its queue is empty; then it holds no thread (an idle
// conversation is forgotten, its session stays in the store). At most the
// pool's size plus kExtraWorkers workers run; they start on demand and end
// when no conversation is waiting for one. A conversation that finds every
// worker busy waits in arrival order (FIFO across conversations); so does a
// turn that finds every agent session in flight (inside the pool). Either wait
// that lasts over 2 s gets one notice, kQueuedText with the number of sessions
// running; the pool's queue timeout bounds the whole wait, counted from the
// moment the conversation began to wait, and then the turn fails with the
// pool-full error.
//
// Thread bound, whatever the number of conversations ever seen: workers <=
// pool size + kExtraWorkers (a worker without work lingers kWorkerLinger for
// the next conversation, then ends), plus one notice thread while conversations wait
// for a worker, plus per running turn its bridge thread (and a typing
// heartbeat in deferred mode); turns run only on workers. The pool adds at
// most its size of agent processes with their session threads.
//
// /stop is the exception to arrival order: HandleInbound hands it straight to
// the conversation's running Turn (dropping the messages still queued behind
// it), so it never waits behind the turn or gets steered into it; a Turn
// waiting for an agent session is stopped the same way. A /stop for a
// conversation still waiting for a worker drops its queued messages and is
// answered at once ("已停止…"). A /stop that finds nothing running or waiting
// is queued and answered by its command handler. The stop button of a
// streamed answer sends "/stop <token>"; a press whose token is not the
// running turn's is answered as if nothing ran.
//
// Host mode: New(...) with a MemoryStore, the host pool and SetDatedCwd(true).
// Standalone mode: New(...) with a FileStore and the configured pool.
//
// Thread safety: HandleInbound, SetTransport, SetDatedCwd and Shutdown may be
// called from any thread at any time. One lock guards the conversations, the
// waiting list, the running turns, the workers, the closed flag and the
// transport reference; it is never held while waiting (Turn::Stop only marks
// and cancels).
// Workers run under a context of the router that ends at Shutdown, so a hung
// turn cannot hold Shutdown up beyond its grace period.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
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
// Workers beyond the pool's size: they serve commands, and turns waiting for
// an agent session, while the pool is busy.
inline constexpr int kExtraWorkers = 4;
// How long a worker with nothing to do waits for another conversation.
inline constexpr auto kWorkerLinger = std::chrono::seconds(1);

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
  // One conversation's queue and its place in the scheduling.
  struct Conversation {
    std::string key;
    std::string chatID;
    std::shared_ptr<Queue> q;
    bool scheduled = false;  // on a worker or in waiting_
    bool waiting = false;    // in waiting_
    int putters = 0;         // HandleInbound calls putting into q
    base::Clock::time_point waitingSince;  // pool clock; while waiting
    bool notified = false;                 // the queued notice went out
    std::string headID;                    // the first queued message, while waiting
    bool reacted = false;                  // headID shows 👀
  };
  using ConvPtr = std::shared_ptr<Conversation>;
  // Where a turn's wait for an agent began, when it began before the turn.
  struct WaitStart {
    base::Clock::time_point since;
    bool notified = false;
    std::string reactedID;  // the message that shows 👀 already, if any
  };

  // Lock held. Gives conv to a new worker, or puts it at the end of waiting_.
  void scheduleLocked(const ConvPtr& conv);
  // Lock held. The conversation has nothing queued: it leaves the scheduling,
  // and the map unless a message is being put.
  void unscheduleLocked(const ConvPtr& conv);
  void startNotifierLocked();
  void reapLocked();
  void worker(uint64_t id, ConvPtr conv, std::optional<WaitStart> start);
  void serve(const ConvPtr& conv, std::optional<WaitStart> start);
  void notifier();
  Turn::Outcome runTurn(const base::Ctx& ctx, const transport::InboundMessage& msg, Queue& q,
                        const std::optional<WaitStart>& start);
  // Stops the running turn of msg's conversation if msg is a /stop for it.
  bool stopRunning(const transport::InboundMessage& msg, const std::vector<std::string>& args);
  // Drops the queue of a conversation waiting for a worker when msg is a
  // /stop for it; the answer goes out through the notifier.
  bool stopWaiting(const transport::InboundMessage& msg, const std::vector<std::string>& args);
  void sendErrorReply(const base::Ctx& ctx, const std::string& chat_id, const base::Error& err);
  transport::TransportPtr currentTransport();
  command::Env envFor(const transport::InboundMessage& msg) const;
  std::shared_ptr<base::TimeSource> poolClock();
  int sessionsRunning();

  std::shared_ptr<command::Router> commands_;
  std::shared_ptr<state::Store> state_;
  std::shared_ptr<hostclient::ProcessPool> pool_;
  std::shared_ptr<command::HostPool> poolView_;
  const std::string conversationCwd_;
  const int maxWorkers_;
  std::atomic<bool> datedCwd_{false};
  base::Ctx ctx_;  // workers' context; ends at Shutdown
  base::CancelFunc cancel_;

  std::mutex mu_;
  std::condition_variable cv_;  // a worker or the notifier ended
  transport::TransportPtr tr_;                     // guarded by mu_
  std::map<std::string, ConvPtr> conversations_;   // guarded by mu_; only those with work
  std::deque<ConvPtr> waiting_;                    // guarded by mu_; for a worker, FIFO
  std::map<std::string, Turn*> running_;           // guarded by mu_
  uint64_t turnSerial_ = 0;                        // guarded by mu_
  const uint64_t tokenBase_;  // differs between runs, so old buttons match no turn
  bool closed_ = false;                            // guarded by mu_
  std::map<uint64_t, std::thread> workers_;        // guarded by mu_
  std::vector<uint64_t> finished_;                 // guarded by mu_; workers to join
  uint64_t nextWorker_ = 0;                        // guarded by mu_
  int active_ = 0;                                 // running workers; guarded by mu_
  int idle_ = 0;                                   // workers lingering for work; guarded by mu_
  std::deque<ConvPtr> handoff_;                    // handed to lingering workers; guarded by mu_
  std::condition_variable workCv_;                 // handoff_ grew or the router closed
  // The notifier sends the queued notices of waiting conversations and the
  // answers of /stop for them; it runs while it has something to do.
  std::thread notifier_;                            // guarded by mu_
  bool notifierRunning_ = false;                    // guarded by mu_
  base::CancelFunc notifierWake_;                   // guarded by mu_
  // The answer to a /stop for a conversation waiting for a worker.
  struct StopReply {
    std::string chat;
    std::string text;
    std::string messageID;  // the waiting turn's message: it becomes ❌
    bool reacted = false;   // it shows 👀
  };
  std::deque<StopReply> outbox_;                   // guarded by mu_
  std::shared_ptr<base::TimeSource> clock_;        // guarded by mu_
  std::mutex shutdownMu_;                          // serialises Shutdown
};

std::unique_ptr<Router> New(transport::TransportPtr tr, std::shared_ptr<command::Router> commands,
                            std::shared_ptr<state::Store> store, std::shared_ptr<hostclient::ProcessPool> pool,
                            std::string conversation_cwd);

// The error of HandleInbound after Shutdown: "router: shut down" (a sentinel).
const base::Error& ErrShutDown();

// The conversation key: user ID "::" chat ID.
std::string convKey(const transport::InboundMessage& msg);

}  // namespace parleyd::router
