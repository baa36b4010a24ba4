// Turn runs one agent turn of one conversation, from the lease of an agent
// session to its release: it reads the stored session file, acquires a session
// from the pool, stores the session file the agent reports, sends "prompt"
// (with every message already waiting batched in), lets a Bridge stream the
// agent's events into the chat, and steers messages that arrive meanwhile into
// the running turn.
//
// A steer can cross the end of the turn: the agent writes agent_end, then
// reads the steered prompt and, outside a turn, starts a new one with it. The
// session tells which happened by the order of its output lines (a response
// carries how many agent_end lines came before it). When a steer was taken
// after the turn's agent_end, the Turn keeps bridging until that new turn's
// agent_end too, anchored to the steered message, so its answer reaches the
// chat and none of its events is left over for the next turn.
//
// A Turn can be stopped (the /stop command or the stop button): Stop, from any
// thread, only marks it and cancels the turn's context, which ends a pending
// acquire or send and the bridge (the streamed answer keeps what it shows and
// the reaction becomes ❌). The worker then discards the session through the
// lease (its close writes "abort", ends the agent's input, and kills the
// process group after the close timeout; the stored session file stays, so
// the next message resumes it) and replies "已停止". A /stop the Turn takes
// from its own queue stops it the same way.
//
// When every agent session is in flight the acquire waits in the pool's queue
// (bounded by its queue timeout); a wait over 2 s tells the chat once
// (QueuedText) and marks the message 👀, which the bridge takes over.
//
// Thread safety: a Turn belongs to one conversation worker and Run is called
// once. It runs at most one bridge thread at a time and joins it before Run
// returns. Stop and Token may be called from any thread while the Turn exists.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "parleyd/bridge/bridge.h"
#include "parleyd/hostclient/pool.h"
#include "parleyd/state/state.h"
#include "parleyd/transport/transport.h"

namespace parleyd::router {

using MessageQueue = base::BoundedQueue<transport::InboundMessage>;

// The notice of a turn that waits for an agent (%d: sessions running).
inline constexpr const char* kQueuedText = "排队中：当前有 %d 个会话正在运行";
std::string QueuedText(int running);

struct TurnEnv {
  transport::TransportPtr Transport;  // used for the whole turn
  std::shared_ptr<state::Store> Store;  // may be null
  std::shared_ptr<hostclient::ProcessPool> Pool;
  std::string ConversationCwd;
  bool DatedCwd = false;  // work in <ConversationCwd>/<local YYYY-MM-DD>
  std::shared_ptr<base::TimeSource> Clock;  // bridges' clock; null: the real one
  // Tells a user that their steered message could not be delivered.
  std::function<void(const std::string& chat_id, const base::Error&)> ErrorReply;
  // Identifies this turn in its stop button ("/stop <token>"); no button when
  // empty.
  std::string StopToken;
  // When the wait for an agent began, if before the turn (the conversation
  // waited for a worker), and whether its notice went out already.
  std::optional<base::Clock::time_point> WaitingSince;
  bool WaitNotified = false;
  // The status reaction the first message shows already (set while it waited).
  std::string ShownReaction;
};

class Turn {
 public:
  struct Outcome {
    base::Error Err;  // answered with "error: %v" by the worker
    std::optional<transport::InboundMessage> Next;  // handed back to the worker
    bool Stopped = false;  // ended by Stop or a /stop; "已停止" was sent
  };

  Turn(TurnEnv env, transport::InboundMessage first);
  ~Turn();
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // Runs the turn; messages arriving on q meanwhile are steered into it.
  Outcome Run(const base::Ctx& ctx, MessageQueue& q);

  // Asks the running turn to stop. drop, when given, runs under the Turn's
  // lock only if the stop is taken and returns how many queued messages it
  // dropped (the reply reports them). False when the turn has already
  // finished (or was stopped before): the caller answers as if nothing ran.
  bool Stop(const std::function<int()>& drop = nullptr);
  const std::string& Token() const { return env_.StopToken; }

 private:
  base::Result<std::string> workingDir();
  void storePath(const base::Ctx& ctx, const std::string& path);
  void discardIfRestart(const base::Error& err);
  void startBridge(const base::Ctx& ctx, const std::string& inbound_ref);
  void stopBridge();
  // Takes the result of a finished bridge run. True when the turn is over
  // (result in out); false when a later agent turn still has to be bridged.
  bool bridgeFinished(const base::Ctx& ctx, base::Error err, Outcome& out);
  // Steers m into the turn; false when the turn must end (out.Err set).
  bool steer(const base::Ctx& ctx, const transport::InboundMessage& m, Outcome& out);
  // The turn up to its end, a failure or a stop (tctx ends at Stop).
  Outcome drive(const base::Ctx& ctx, const base::Ctx& tctx, MessageQueue& q);
  bool stopRequested();
  // Marks the turn finished unless a stop got in first; true when stopped.
  bool finish();
  // Ends a stopped turn: the reply, the ❌ reaction when no bridge set it, and
  // the session discarded when the agent may still be working.
  void endStopped(const base::Ctx& ctx, Outcome& out);
  // Takes a /stop from the queue: stops this turn or, for another turn's
  // button, answers that nothing runs.
  void stopFromQueue(const base::Ctx& ctx, const transport::InboundMessage& m, const std::vector<std::string>& args);
  void reply(const base::Ctx& ctx, const std::string& text);
  // The wait for an agent has grown long: the notice and the 👀 reaction.
  void queued(const base::Ctx& ctx, int running);
  // Ends the reaction of a turn that failed before its bridge ran with ❌.
  void failedReaction(const base::Ctx& ctx);
  // The next queued message, unless the turn is stopped: a message the Stop
  // left in the queue arrived after the /stop and belongs to the next turn.
  std::optional<transport::InboundMessage> takeUnlessStopped(MessageQueue& q);

  const TurnEnv env_;
  const transport::InboundMessage first_;

  std::optional<hostclient::Acquired> lease_;
  hostclient::HostSessionPtr session_;
  bool discarded_ = false;
  std::string shownReaction_;  // set on the message before the bridge ran

  // Agent turns: the prompt's response followed agentEndsBase_ agent_end
  // lines; this Turn lasts until endsNeeded_ more have been bridged.
  uint64_t agentEndsBase_ = 0;
  uint64_t endsNeeded_ = 1;
  uint64_t runsDone_ = 0;
  std::deque<std::string> laterRefs_;  // inbound refs of the later agent turns
  base::Error firstRunErr_;            // first error of a run that was not the last
  base::Ctx storeCtx_;                 // for session file updates (not ended by Stop)
  bool prompted_ = false;              // the prompt went (or was going) to the agent
  bool complete_ = false;              // every agent turn was bridged to its end
  int extraDropped_ = 0;               // messages taken from the queue but not sent

  std::unique_ptr<bridge::Bridge> bridge_;
  std::thread bridgeThread_;
  base::CancelFunc bridgeCancel_;
  base::BoundedQueue<base::Error> bridgeDone_{1};

  base::Ctx stopCtx_;  // ends at Stop; every turn context derives from it
  base::CancelFunc stopCancel_;
  std::mutex stopMu_;
  bool stopped_ = false;   // guarded by stopMu_
  bool finished_ = false;  // guarded by stopMu_
  int dropped_ = 0;        // guarded by stopMu_
};

// The prompt form of a message: one "@<path>\n" line per attachment with a
// non-empty URL, then the text.
std::string promptForm(const transport::InboundMessage& msg);
// True when the error chain holds a TypedFailure asking for "restart_session".
bool needsRestart(const base::Error& err);

}  // namespace parleyd::router
