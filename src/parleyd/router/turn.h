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
// Thread safety: a Turn belongs to one conversation worker and Run is called
// once. It runs at most one bridge thread at a time and joins it before Run
// returns.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "parleyd/bridge/bridge.h"
#include "parleyd/hostclient/pool.h"
#include "parleyd/state/state.h"
#include "parleyd/transport/transport.h"

namespace parleyd::router {

using MessageQueue = base::BoundedQueue<transport::InboundMessage>;

struct TurnEnv {
  transport::TransportPtr Transport;  // used for the whole turn
  std::shared_ptr<state::Store> Store;  // may be null
  std::shared_ptr<hostclient::ProcessPool> Pool;
  std::string ConversationCwd;
  bool DatedCwd = false;  // work in <ConversationCwd>/<local YYYY-MM-DD>
  std::shared_ptr<base::TimeSource> Clock;  // bridges' clock; null: the real one
  // Tells a user that their steered message could not be delivered.
  std::function<void(const std::string& chat_id, const base::Error&)> ErrorReply;
};

class Turn {
 public:
  struct Outcome {
    base::Error Err;  // answered with "error: %v" by the worker
    std::optional<transport::InboundMessage> Next;  // handed back to the worker
  };

  Turn(TurnEnv env, transport::InboundMessage first);
  ~Turn();
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // Runs the turn; messages arriving on q meanwhile are steered into it.
  Outcome Run(const base::Ctx& ctx, MessageQueue& q);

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

  const TurnEnv env_;
  const transport::InboundMessage first_;

  std::optional<hostclient::Acquired> lease_;
  hostclient::HostSessionPtr session_;
  bool discarded_ = false;

  // Agent turns: the prompt's response followed agentEndsBase_ agent_end
  // lines; this Turn lasts until endsNeeded_ more have been bridged.
  uint64_t agentEndsBase_ = 0;
  uint64_t endsNeeded_ = 1;
  uint64_t runsDone_ = 0;
  std::deque<std::string> laterRefs_;  // inbound refs of the later agent turns
  base::Error firstRunErr_;            // first error of a run that was not the last

  std::unique_ptr<bridge::Bridge> bridge_;
  std::thread bridgeThread_;
  base::CancelFunc bridgeCancel_;
  base::BoundedQueue<base::Error> bridgeDone_{1};
};

// The prompt form of a message: one "@<path>\n" line per attachment with a
// non-empty URL, then the text.
std::string promptForm(const transport::InboundMessage& msg);
// True when the error chain holds a TypedFailure asking for "restart_session".
bool needsRestart(const base::Error& err);

}  // namespace parleyd::router
