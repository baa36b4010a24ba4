// The host runtime behind `parleyd host`: reads the desktop app's frames,
// builds the conversation core and the chat transport from `init`, serves
// configuration updates, bind and logout requests and the coordinator's
// rebuild requests, and reports ready/status/log/state_patch events, until a
// shutdown frame, the end of input or the transport stopping ends it.
//
// runHostWithIO is the testable entry: it takes descriptors instead of the
// process's standard streams and lets tests substitute the transport builder,
// the bind coordinators, the conversation core and the clock.
//
// Thread safety: runHostWithIO runs on the calling thread (the main task) and
// returns after every thread it started has been joined (see
// hostResult::abandoned for the one exception). placeholderTransport is
// stateless and thread-safe.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "parleyd/host/channels.h"
#include "parleyd/hostproto/hostproto.h"
#include "parleyd/logx/logx.h"
#include "parleyd/transport/transport.h"

namespace parleyd::host {

// Stands in while no channel is bound: Start waits for its context.
class placeholderTransport final : public transport::Transport {
 public:
  transport::Capabilities Capabilities() const override { return {}; }
  base::Error DeleteMessage(const base::Ctx&, const std::string&, const std::string&) override;
  base::Error EditMessage(const base::Ctx&, const std::string&, const std::string&,
                          const transport::OutboundMessage&) override;
  base::Error EndStream(const base::Ctx&, const std::string&, const std::string&) override { return {}; }
  std::string Name() const override { return "placeholder"; }
  base::Result<std::string> SendAttachment(const base::Ctx&, const std::string&,
                                           const transport::OutboundAttachment&) override;
  base::Result<std::string> SendMessage(const base::Ctx&, const std::string&,
                                        const transport::OutboundMessage&) override;
  base::Error ShowTyping(const base::Ctx&, const std::string&) override { return {}; }
  base::Error Start(const base::Ctx& ctx, transport::MessageHandler*) override;
  base::Error Stop() override { return {}; }
};

// "placeholder transport: not bound".
const base::Error& ErrPlaceholderNotBound();

// ---- the conversation core as host mode uses it ----------------------------

// Agent options derived from `init` (the agent client fills its defaults).
struct hostAgentSettings {
  std::string Protocol;  // "rpc" (empty) or "acp"
  std::string Bin;  // empty: the client's default
  std::vector<std::string> BinPrefixArgs;
  std::map<std::string, std::string> ExtraEnv;
  std::string SessionDir;
  bool EnableHostBridge = true;
  bool MemoryMode = true;
  std::string MemoryFile;
};

struct hostCoreConfig {
  std::string ConversationCwd;
  std::vector<hostproto::SessionStateEntry> State;  // UpdatedAt filled in
  hostAgentSettings Agent;
  // Called with each stored session entry (from conversation workers).
  std::function<void(const hostproto::StatePatchEvent&)> OnPatch;
  std::shared_ptr<logx::Logger> Log;
  // Time of the store, the bridges and the frames.
  std::shared_ptr<base::TimeSource> Clock;
};

// Session store, agent client and pool (made by the factory), and the
// conversation router (made by StartRouter once the first transport exists).
class hostCore {
 public:
  virtual ~hostCore() = default;
  // New router over the transport, with dated working directories.
  virtual void StartRouter(transport::TransportPtr tr) = 0;
  // The router, as the handler given to each transport's Start.
  virtual transport::MessageHandler* Handler() = 0;
  virtual void SetTransport(transport::TransportPtr tr) = 0;
  // Waits for every conversation worker.
  virtual void ShutdownRouter() = 0;
  virtual base::Error ShutdownPool(const base::Ctx& ctx) = 0;
};

using hostCoreFactory = std::function<std::unique_ptr<hostCore>(const hostCoreConfig&)>;

// The real core: MemoryStore with the patch hook, agent client, pool of one
// that closes each agent after its turn, command and conversation routers.
std::unique_ptr<hostCore> newConversationCore(const hostCoreConfig& cfg);

// ---- the runtime -------------------------------------------------------------

struct hostOptions {
  int input_fd = 0;
  int output_fd = 1;
  std::FILE* diag = stderr;  // free-text diagnostics
  TransportBuilder builder = buildHostTransport;
  std::chrono::milliseconds init_timeout{0};      // 0: 10 s
  std::chrono::milliseconds shutdown_timeout{0};  // 0: 5 s
  std::chrono::milliseconds stop_wait{0};         // rebuild's wait for the old Start; 0: 2 s
  CoordinatorFactory coordinators = newBindCoordinator;
  hostCoreFactory core = newConversationCore;
  std::function<bool(const base::Error&)> is_session_timeout = isWechatSessionTimeout;
  std::shared_ptr<base::TimeSource> clock;  // default base::RealTime()
  std::string version = PARLEY_VERSION;
};

struct hostResult {
  int code = 0;
  // Transport tasks whose Start never returned after the shutdown wait; their
  // threads are still running, so the caller must end the process (RunHost
  // does) instead of returning into static destruction.
  int abandoned = 0;
};

hostResult runHostWithIO(const hostOptions& opts);

// As the command runs it: standard input and output, the channel table,
// zero (default) timeouts.
int runHostWithIO(int input_fd, int output_fd, TransportBuilder builder, std::chrono::milliseconds init_timeout,
                  std::chrono::milliseconds shutdown_timeout);

}  // namespace parleyd::host
