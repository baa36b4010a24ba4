// acp.Client drives coding agents that speak the Agent Client Protocol
// (JSON-RPC 2.0, one message per line on the agent's standard input and
// output) behind the same HostClient/HostSession contract as the gateway's own
// agent RPC, so the pool, the router and the bridge cannot tell the two apart.
//
// One agent process and one ACP session per HostSession (some agents close
// every other session of a process on session/new). Opening runs
// "initialize" (protocol version 1; file system access confined to the
// conversation directory, no terminal), then "session/load" for a stored
// session id when the agent advertises loadSession (the replayed history is
// dropped) or "session/new" (with a short note for the chat when a stored
// session could not be resumed). The session id is the HostSession's
// SessionPath.
//
// The gateway's commands and events are translated (translate.h): "prompt"
// becomes session/prompt, whose response ends the turn (message_end and
// agent_end events); a steered prompt is queued for the next session/prompt,
// since ACP has no steering; session/update notifications become text and
// thinking deltas, one tool line per tool call, and plan lines.
// session/request_permission becomes a "host_request" event (method
// "request_permission") answered through SendNoReply, or is answered at once
// by the Permission policy. Close sends session/cancel, answers every pending
// permission request "cancelled", waits for the turn to end, closes the
// agent's input and kills the process group after the close timeout.
//
// Thread safety: Client and its sessions are safe for concurrent use. Each
// session runs a reader of the agent's output and a waiter (standard error,
// exit); both are joined when the session is destroyed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "parleyd/hostclient/agent_process.h"
#include "parleyd/hostclient/hostclient.h"

namespace parleyd::hostclient::acp {

// What the session answers to session/request_permission by itself.
enum class Permission {
  kAsk,     // ask the user in the chat (a host_request event)
  kAllow,   // the first allow_once option, else allow_always
  kReject,  // the first reject_once option, else reject_always
};

// "ask", "allow", "reject" (empty = ask); false for anything else.
bool ParsePermission(const std::string& word, Permission* out);

// Bin (the agent's program) is required; the other shared fields are
// described in agent_process.h.
struct Options : AgentProcessOptions {
  std::vector<std::string> Args;  // the program's arguments
  // The directory the agent's file-system requests are confined to (after
  // resolving symbolic links); the session's working directory when empty.
  std::string FsRoot;
  Permission Permissions = Permission::kAsk;
};

class Client : public HostClient {
 public:
  explicit Client(Options opts);
  const Options& options() const { return opts_; }

  base::Result<HostSessionPtr> OpenSession(const base::Ctx& ctx, const std::string& cwd,
                                           const std::string& session_path) override;

 private:
  Options opts_;
};

std::shared_ptr<Client> New(Options opts);

}  // namespace parleyd::hostclient::acp
