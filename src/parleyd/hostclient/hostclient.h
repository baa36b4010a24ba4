// The coding-agent client contract: a HostClient opens HostSessions, each one
// agent process driven over its JSON-lines RPC. Every failure on these paths is
// a HostFailure carried as the payload of a base::Error (find it anywhere in a
// chain with FindTypedFailure); ErrSessionLocked is the startup lock refusal.
//
// Thread safety: HostClient and HostSession implementations are safe for
// concurrent use. AgentEvent and Response are plain values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/queue.h"

namespace parleyd::hostclient {

using FailureCode = std::string;
using FailurePhase = std::string;
using FailureRecoverability = std::string;

// A request to the agent. Data may be absent (null) or a JSON object.
struct Command {
  std::string ID;  // generated when empty
  std::string Type;
  base::Json Data;  // object or null
};

struct Response {
  std::string ID;
  std::string Command;
  bool Success = false;
  base::Json Data;  // object, or null when absent / not an object
  std::string Error;
  FailureCode ErrorCode;
  FailurePhase Phase;
  FailureRecoverability Recoverability;
  // How many "agent_end" events the session had read from the agent's output
  // before this response. A steer whose response comes after the turn's
  // agent_end was not taken into that turn: the agent started a new one.
  uint64_t AgentEndsBefore = 0;
};

// Everything else the agent writes: the line's "type" and the whole line.
struct AgentEvent {
  std::string Type;
  base::Json Raw;  // the complete line as received (a string for non-JSON lines)
  std::string RawLine;
};

// The common view of typed failures (HostFailure and ErrSessionLocked).
class TypedFailure {
 public:
  virtual ~TypedFailure() = default;
  virtual std::string ErrorText() const = 0;
  virtual FailureCode Code() const = 0;
  virtual FailurePhase Phase() const = 0;
  virtual FailureRecoverability Recoverability() const = 0;
};

struct HostFailure {
  FailureCode Code;
  FailurePhase Phase;
  FailureRecoverability Recoverability;
  std::string Message;
  base::Error Cause;
};

struct LockHolder {
  int64_t PID = 0;
  std::string Hostname;
  std::string OpenedAt;
};

struct SessionLocked {
  std::string SessionPath;
  std::string LockPath;
  LockHolder Holder;
};

// Builds the error value for a failure: text = Message, cause = Cause,
// payload = the HostFailure.
base::Error MakeFailure(HostFailure f);
base::Error MakeFailure(FailureCode code, FailurePhase phase, FailureRecoverability rec, std::string message,
                        base::Error cause = base::Error());
// Builds ErrSessionLocked: "session file is in use (pid %d@%s opened %s, lock=%s, session=%s)".
base::Error MakeSessionLocked(SessionLocked s);
// Sentinel-free lookup: the HostFailure or SessionLocked anywhere in the chain,
// as a TypedFailure view; nullptr when there is none.
std::unique_ptr<TypedFailure> FindTypedFailure(const base::Error& err);
// True when the chain holds ErrSessionLocked.
bool IsSessionLocked(const base::Error& err);
// The text of ErrSessionLocked for s.
std::string SessionLockedText(const SessionLocked& s);
// The first HostFailure payload in the chain, or nullptr.
const HostFailure* AsHostFailure(const base::Error& err);

using EventQueue = base::BoundedQueue<AgentEvent>;

class HostSession {
 public:
  virtual ~HostSession() = default;
  virtual base::Error Close() = 0;
  // Closed when the agent's output ends.
  virtual std::shared_ptr<EventQueue> Events() = 0;
  // Writes the command and waits for the response with its ID. A failure
  // response comes back as the error: a HostFailure carrying the agent's
  // error text and its code, phase and recoverability (or the defaults).
  virtual base::Result<Response> Send(const base::Ctx& ctx, Command cmd) = 0;
  // Writes the command and returns; the context only bounds a write that
  // finds the agent's input pipe full.
  virtual base::Error SendNoReply(const base::Ctx& ctx, Command cmd) = 0;
  // The path the agent reported at the handshake, else the requested one.
  virtual std::string SessionPath() = 0;
};

using HostSessionPtr = std::shared_ptr<HostSession>;

class HostClient {
 public:
  virtual ~HostClient() = default;
  virtual base::Result<HostSessionPtr> OpenSession(const base::Ctx& ctx, const std::string& cwd,
                                                   const std::string& session_path) = 0;
};

}  // namespace parleyd::hostclient
