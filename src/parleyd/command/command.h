// Slash commands: a chat message whose text starts with "/" is answered by the
// gateway itself and never reaches the agent. Router maps command words to
// Handlers; NewRouter registers /new (fresh agent session after condensing
// memory), /whoami (user, directory, session and pool state), /help and /stop.
// /stop normally never reaches Dispatch: the conversation router acts on it as
// soon as it arrives while a turn runs (IsStop tells it apart); Dispatch only
// sees it when nothing was running and answers so.
//
// Thread safety: the command table is built once (NewRouter, Register before
// use) and only read afterwards, so Dispatch may run concurrently for different
// conversations. The router calls Dispatch on the conversation's worker thread.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "parleyd/hostclient/pool.h"
#include "parleyd/state/state.h"
#include "parleyd/transport/transport.h"

namespace parleyd::command {

// The two pool operations commands use.
class HostPool {
 public:
  virtual ~HostPool() = default;
  virtual base::Result<hostclient::Acquired> Acquire(const base::Ctx& ctx, const std::string& cwd,
                                                     const std::string& session_path) = 0;
  virtual hostclient::Stats Stats() = 0;
};

// HostPool over a ProcessPool (which must outlive the view).
class ProcessPoolView : public HostPool {
 public:
  explicit ProcessPoolView(std::shared_ptr<hostclient::ProcessPool> pool) : pool_(std::move(pool)) {}
  base::Result<hostclient::Acquired> Acquire(const base::Ctx& ctx, const std::string& cwd,
                                             const std::string& session_path) override {
    return pool_->Acquire(ctx, cwd, session_path);
  }
  hostclient::Stats Stats() override { return pool_->Stats(); }

 private:
  std::shared_ptr<hostclient::ProcessPool> pool_;
};

// What a command sees; built by the conversation router for each message.
struct Env {
  std::string UserID;
  std::string ChatID;
  std::string ConversationCwd;  // base directory (not the dated one)
  std::shared_ptr<state::Store> State;  // may be null
  std::shared_ptr<command::HostPool> HostPool;  // may be null
  std::string HostBin;                  // not read by any command
};

struct Result {
  transport::OutboundMessage Reply;  // sent when Text or Blocks is non-empty
  bool Mutated = false;              // the session state was changed
  bool NotACommand = false;          // the text goes to the agent
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual std::string Help() const = 0;  // one line for /help
  virtual std::string Name() const = 0;  // the word after "/"
  // /help lists handlers by (HelpRank, word): later additions rank after the
  // original commands.
  virtual int HelpRank() const { return 0; }
  virtual base::Result<command::Result> Run(const base::Ctx& ctx, const Env& env,
                                            const std::vector<std::string>& args) = 0;
};

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Files h under h->Name(), replacing an earlier handler of that name.
  void Register(std::unique_ptr<Handler> h);
  // Offers the text of one inbound message. Errors come only from handlers.
  base::Result<command::Result> Dispatch(const base::Ctx& ctx, const Env& env, std::string_view text);

  // Registered handlers in ascending order of their words.
  const std::map<std::string, std::unique_ptr<Handler>>& handlers() const { return handlers_; }

 private:
  std::map<std::string, std::unique_ptr<Handler>> handlers_;
};

// A router with "new", "whoami", "help" and "stop" registered.
std::shared_ptr<Router> NewRouter();

// The word that stops a running agent turn, and the texts of its answers.
inline constexpr const char* kStopWord = "stop";
inline constexpr const char* kStopNothingRunning = "当前没有进行中的任务";
inline constexpr const char* kStopped = "已停止";
// "已停止，丢弃了 %d 条排队消息" when queued messages were dropped.
std::string StoppedText(int dropped);
// The label of the stop button on a streamed answer.
inline constexpr const char* kStopButtonLabel = "停止";

// When text is a /stop command: its arguments (empty for a plain "/stop");
// otherwise nullopt. The stop button carries "/stop <turn token>".
std::optional<std::vector<std::string>> StopArgs(std::string_view text);

// The word of a permission button ("/permit <request token> <option number>").
// The running turn takes a press of a pending request's button; any other
// press is answered with kPermitStale (its command has no /help line).
inline constexpr const char* kPermitWord = "permit";
inline constexpr const char* kPermitStale = "该权限请求已结束，无需再选择。";
// When text is a /permit command: its arguments; otherwise nullopt.
std::optional<std::vector<std::string>> PermitArgs(std::string_view text);

// Splits command arguments: spaces (byte 32 only) separate words outside
// double quotes; quotes toggle and are dropped; no escapes; no empty words.
std::vector<std::string> splitArgs(std::string_view s);

// How long /new waits for the agent's memory flush.
inline constexpr auto kFlushMemoryTimeout = std::chrono::seconds(60);

}  // namespace parleyd::command
