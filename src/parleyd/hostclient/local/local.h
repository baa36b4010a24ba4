// local.Client starts the coding agent as a child process per session and
// drives it over its JSON-lines RPC mode: one command object per line on the
// child's standard input, responses (matched by "id") and events on its
// standard output, free text on its standard error (kept in memory, the last
// 2048 bytes shown in failures).
//
// The context given to OpenSession bounds the spawn and the handshake only; the
// process then lives until the session is closed (or destroyed), so a session
// shared through the pool survives the end of the request that opened it.
//
// Thread safety: Client and its sessions are safe for concurrent use. Each
// session runs two threads of its own (a reader of the agent's output and a
// waiter that drains its standard error and records its exit); both are
// joined when the session object is destroyed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "parleyd/hostclient/agent_process.h"
#include "parleyd/hostclient/hostclient.h"

namespace parleyd::hostclient::local {

// Bin is "orlix" when empty (looked up on PATH without a slash); the other
// shared fields are described in agent_process.h.
struct Options : AgentProcessOptions {
  std::string SessionDir;
  std::vector<std::string> BinPrefixArgs;
  bool EnableHostBridge = false;
  bool MemoryMode = false;
  std::string MemoryFile;
};

// The phase of a command word: "turn" for prompt and abort, "transition" for
// new_session and switch_session, "command" otherwise.
FailurePhase CommandPhase(const std::string& type);

// The command line after the program name for a session.
std::vector<std::string> BuildArgs(const Options& opts, const std::string& cwd, const std::string& session_path);

// The wire form of a command: one JSON object with "id", "type" and the Data
// entries (except "id"/"type"), keys in byte order, followed by a line feed.
base::Result<std::string> EncodeCommand(const Command& cmd);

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

}  // namespace parleyd::hostclient::local
