#include "parleyd/hostclient/local/local.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/fd.h"
#include "base/json.h"
#include "base/line_reader.h"
#include "base/process.h"
#include "base/text.h"
#include "parleyd/hostclient/agent_process.h"
#include "parleyd/hostclient/messages.h"

namespace parleyd::hostclient::local {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxLine = 4 << 20;
constexpr size_t kReaderInitialBuffer = 64 << 10;
constexpr size_t kEventQueueSize = 256;
constexpr char kDebugTeeEnv[] = "PARLEYD_DEBUG_AGENT_STDOUT";

// One entry of a request's one-slot queue: the agent's response, or the
// wake-up put there when the process exits.
struct slotItem {
  Response resp;
  bool wake = false;
};
using slotQueue = base::BoundedQueue<slotItem>;


base::Error contextFailure(const base::Ctx& ctx, const std::string& type) {
  base::Error err = ctx->Err();
  std::string code = err.Is(base::DeadlineExceeded()) ? "request_timeout" : "request_cancelled";
  return MakeFailure(code, CommandPhase(type), "continue_session",
                     "hostclient/local: command " + type + " canceled: " + err.message(), err);
}

base::Error failureFromResponse(const Response& r, const std::string& type) {
  return MakeFailure(r.ErrorCode.empty() ? "command_failed" : r.ErrorCode,
                     r.Phase.empty() ? CommandPhase(type) : r.Phase,
                     r.Recoverability.empty() ? "continue_session" : r.Recoverability, r.Error);
}

class session : public HostSession {
 public:
  session(const Options& opts, std::string cwd, std::string requested)
      : opts_(opts), cwd_(std::move(cwd)), requested_(std::move(requested)),
        events_(std::make_shared<EventQueue>(kEventQueueSize)), agent_("hostclient/local: ", false) {}

  ~session() override { agent_.Stop(); }

  // Takes the started process and runs the reader and the waiter.
  void start(std::unique_ptr<base::Process> proc) {
    agent_.Start(
        std::move(proc), [this](const base::Ctx& read_ctx) { readLoop(read_ctx); }, [this] { wakePending(); });
  }

  base::Error handshake(const base::Ctx& ctx) {
    auto [resp, err] = send(ctx, GetStateCommand());
    if (!err) {
      if (resp.Data.is_object()) {
        auto it = resp.Data.find("sessionFile");
        if (it != resp.Data.end() && it->is_string() && !it->get<std::string>().empty()) {
          std::lock_guard<std::mutex> lock(pathMu_);
          resolved_ = it->get<std::string>();
        }
      }
      return base::Error();
    }
    if (!resp.ID.empty() && !resp.Command.empty() && !resp.Success) return err;
    while (auto ev = events_->TryTake()) {
      if (auto locked = startupRefusal(*ev)) return MakeSessionLocked(*locked);
    }
    return agent_.HandshakeFailure(err, err.Is(base::DeadlineExceeded()), opts_.HandshakeTimeout);
  }

  // After a failed handshake: end of input, a grace period, then a kill (at
  // once when the opener's context has ended). Leaves the session closed.
  void abandonAfterFailedHandshake(bool kill_now) {
    agent_.AbandonAfterFailedHandshake(kill_now);
    markClosed();
  }

  base::Error Close() override {
    std::call_once(closeOnce_, [this] { closeResult_ = doClose(); });
    return closeResult_;
  }

  std::shared_ptr<EventQueue> Events() override { return events_; }

  base::Result<Response> Send(const base::Ctx& ctx, Command cmd) override {
    auto [resp, err] = send(ctx, std::move(cmd));
    if (err) return err;
    return resp;
  }

  base::Error SendNoReply(const base::Ctx& ctx, Command cmd) override {
    if (cmd.ID.empty()) cmd.ID = nextID();
    return writeCommand(ctx, cmd);
  }

  std::string SessionPath() override {
    std::lock_guard<std::mutex> lock(pathMu_);
    return resolved_.empty() ? requested_ : resolved_;
  }

 private:
  std::string nextID() { return "im-" + std::to_string(counter_.fetch_add(1) + 1); }

  std::pair<Response, base::Error> send(const base::Ctx& ctx, Command cmd) {
    if (cmd.ID.empty()) cmd.ID = nextID();
    const std::string phase = CommandPhase(cmd.Type);
    auto slot = std::make_shared<slotQueue>(1);
    {
      std::lock_guard<std::mutex> lock(pendingMu_);
      if (closed_) {
        return {Response{}, MakeFailure("client_closed", phase, "user_action", "hostclient/local: session is closed")};
      }
      pending_[cmd.ID] = slot;
    }
    struct unregister {
      session* s;
      const std::string& id;
      const std::shared_ptr<slotQueue>& slot;
      ~unregister() {
        std::lock_guard<std::mutex> lock(s->pendingMu_);
        auto it = s->pending_.find(id);
        if (it != s->pending_.end() && it->second == slot) s->pending_.erase(it);
      }
    } guard{this, cmd.ID, slot};

    if (base::Error err = writeCommand(ctx, cmd)) return {Response{}, err};

    bool exited = false;
    std::optional<slotItem> item = agent_.AwaitSlot(ctx, *slot, &exited);
    if (item && !item->wake) {
      if (item->resp.Success) return {std::move(item->resp), base::Error()};
      base::Error err = failureFromResponse(item->resp, cmd.Type);
      return {std::move(item->resp), err};
    }
    if (item || exited) return {Response{}, agent_.ExitedBeforeResponse(phase, "id=" + cmd.ID + ", type=" + cmd.Type)};
    return {Response{}, contextFailure(ctx, cmd.Type)};
  }

  base::Error writeCommand(const base::Ctx& ctx, const Command& cmd) {
    base::Result<std::string> line = EncodeCommand(cmd);
    if (!line.ok()) {
      return MakeFailure("invalid_request", CommandPhase(cmd.Type), "user_action",
                         "hostclient/local: marshal command: " + line.error().message(), line.error());
    }
    return writeLine(ctx, *line, cmd.Type);
  }

  // Writes one whole line to the agent's standard input (see StdinWriter);
  // maps its failures to the session's failure records.
  base::Error writeLine(const base::Ctx& ctx, const std::string& line, const std::string& type) {
    const std::string phase = CommandPhase(type);
    size_t written = 0;
    base::Error err = agent_.Stdin().WriteLine(ctx, line, &written);
    if (!err) return base::Error();
    if (written == 0 && base::IsContextError(err)) return contextFailure(ctx, type);
    return MakeFailure("process_io_failed", phase, "restart_session", "hostclient/local: write stdin: " + err.message(),
                       err);
  }

  base::Error doClose() {
    const auto deadline = base::Clock::now() + opts_.CloseTimeout;
    auto [ctx, cancel] = base::WithDeadline(base::Background(), deadline);
    base::Result<std::string> abort = EncodeCommand(AbortCommand());
    agent_.Stdin().Close(&ctx, abort.ok() ? *abort : std::string());
    cancel();
    return agent_.FinishClose(deadline, opts_.CloseTimeout, [this] { markClosed(); });
  }

  void markClosed() {
    std::lock_guard<std::mutex> lock(pendingMu_);
    closed_ = true;
    pending_.clear();
  }

  // Wakes the requests still waiting once the exit is recorded.
  void wakePending() {
    std::lock_guard<std::mutex> lock(pendingMu_);
    for (auto& [id, slot] : pending_) {
      slotItem wake;
      wake.resp.ID = id;
      wake.wake = true;
      slot->TryPut(wake);
    }
  }

  int openTee() {
    const char* path = std::getenv(kDebugTeeEnv);
    if (path == nullptr || *path == '\0') return -1;
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::string msg = "parleyd debug tee open failed: " + base::SysError(std::string("open ") + path, errno).message() + "\n";
      (void)!::write(STDERR_FILENO, msg.data(), msg.size());
      return -1;
    }
    std::string header = "\n=== session opened: cwd=" + cwd_ + " sessionPath=" + requested_ +
                         " pid=" + std::to_string(::getpid()) + " ===\n";
    (void)!::write(fd, header.data(), header.size());
    return fd;
  }

  void readLoop(const base::Ctx& read_ctx) {
    const int tee = openTee();
    base::LineReader reader(agent_.process()->stdout_fd(), kMaxLine, kReaderInitialBuffer);
    std::string copy;
    for (;;) {
      base::Result<std::string> line = reader.ReadLine(read_ctx);
      if (!line.ok()) break;
      if (line->empty()) continue;
      if (tee >= 0) {
        copy.assign(*line);
        copy.push_back('\n');
        (void)!::write(tee, copy.data(), copy.size());
      }
      if (!handleLine(std::move(line.value()))) break;
    }
    if (tee >= 0) ::close(tee);
    events_->Close();
  }

  // Classifies one line; false when the session is being torn down.
  bool handleLine(std::string line) {
    AgentEvent ev;
    base::Result<base::Json> parsed = base::ParseJSON(line);
    bool valid = parsed.ok() && parsed->is_object();
    Response r;
    if (valid) {
      const base::Json& obj = *parsed;
      bool success = false;
      valid = !base::GetString(obj, "type", &ev.Type) && !base::GetString(obj, "id", &r.ID) &&
              !base::GetString(obj, "command", &r.Command) && !base::GetBool(obj, "success", &success) &&
              !base::GetString(obj, "error", &r.Error) && !base::GetString(obj, "errorCode", &r.ErrorCode) &&
              !base::GetString(obj, "phase", &r.Phase) && !base::GetString(obj, "recoverability", &r.Recoverability);
      r.Success = success;
    }
    if (!valid) {
      ev.Type = "error";
      ev.Raw = base::Json(line);
      ev.RawLine = std::move(line);
      return deliverEvent(std::move(ev));
    }
    if (ev.Type == "response" && !r.ID.empty()) {
      auto it = parsed->find("data");
      if (it != parsed->end() && it->is_object()) r.Data = std::move(*it);
      r.AgentEndsBefore = agentEnds_;
      deliverResponse(std::move(r));
      return true;
    }
    if (ev.Type == "agent_end") agentEnds_++;
    ev.Raw = std::move(parsed.value());
    ev.RawLine = std::move(line);
    return deliverEvent(std::move(ev));
  }

  void deliverResponse(Response r) {
    std::lock_guard<std::mutex> lock(pendingMu_);
    auto it = pending_.find(r.ID);
    if (it == pending_.end()) return;
    slotItem item;
    item.resp = std::move(r);
    it->second->TryPut(item);  // a second response for the ID finds the slot full
  }

  bool deliverEvent(AgentEvent ev) {
    base::Error err = events_->Put(agent_.AbandonCtx(), std::move(ev));
    return !err || err == base::QueueClosed();
  }

  std::optional<SessionLocked> startupRefusal(const AgentEvent& ev) {
    if (ev.Type != "response" || !ev.Raw.is_object()) return std::nullopt;
    const base::Json& obj = ev.Raw;
    std::string command;
    bool success = false;
    if (base::GetString(obj, "command", &command) || command != "startup") return std::nullopt;
    if (base::GetBool(obj, "success", &success) || success) return std::nullopt;
    auto it = obj.find("lockHolder");
    if (it == obj.end() || !it->is_object()) return std::nullopt;
    SessionLocked s;
    s.SessionPath = requested_;
    (void)base::GetInt64(*it, "pid", &s.Holder.PID);
    (void)base::GetString(*it, "hostname", &s.Holder.Hostname);
    (void)base::GetString(*it, "openedAt", &s.Holder.OpenedAt);
    return s;
  }

  const Options opts_;
  const std::string cwd_;
  const std::string requested_;

  std::mutex pathMu_;
  std::string resolved_;

  std::mutex pendingMu_;
  std::map<std::string, std::shared_ptr<slotQueue>> pending_;
  bool closed_ = false;

  std::atomic<uint64_t> counter_{0};
  std::shared_ptr<EventQueue> events_;
  uint64_t agentEnds_ = 0;  // "agent_end" lines read so far; reader thread only

  std::once_flag closeOnce_;
  base::Error closeResult_;

  AgentProcess agent_;
};

}  // namespace

FailurePhase CommandPhase(const std::string& type) {
  if (type == "prompt" || type == "abort") return "turn";
  if (type == "new_session" || type == "switch_session") return "transition";
  return "command";
}

std::vector<std::string> BuildArgs(const Options& opts, const std::string& cwd, const std::string& session_path) {
  std::vector<std::string> args = opts.BinPrefixArgs;
  args.insert(args.end(), {"--mode", "rpc", "--cwd", cwd});
  if (!session_path.empty()) args.insert(args.end(), {"--session", session_path});
  if (!opts.SessionDir.empty()) args.insert(args.end(), {"--session-dir", opts.SessionDir});
  if (opts.EnableHostBridge) args.push_back("--enable-host-bridge");
  if (opts.MemoryMode) {
    args.push_back("--memory-mode");
    if (!opts.MemoryFile.empty()) args.insert(args.end(), {"--memory-file", opts.MemoryFile});
  }
  return args;
}

base::Result<std::string> EncodeCommand(const Command& cmd) {
  if (!cmd.Data.is_null() && !cmd.Data.is_object()) {
    return base::Error::New("command data is a JSON " + std::string(cmd.Data.type_name()) + ", not an object");
  }
  base::Json obj = base::Json::object();
  if (cmd.Data.is_object()) {
    for (auto it = cmd.Data.begin(); it != cmd.Data.end(); ++it) {
      if (it.key() == "id" || it.key() == "type") continue;
      obj[it.key()] = it.value();
    }
  }
  obj["id"] = cmd.ID;
  obj["type"] = cmd.Type;
  std::string line = base::EncodeJSON(obj);
  line.push_back('\n');
  return line;
}

Client::Client(Options opts) : opts_(std::move(opts)) {
  if (opts_.Bin.empty()) opts_.Bin = "orlix";
  ApplyTimeoutDefaults(&opts_);
}

std::shared_ptr<Client> New(Options opts) { return std::make_shared<Client>(std::move(opts)); }

base::Result<HostSessionPtr> Client::OpenSession(const base::Ctx& ctx, const std::string& cwd,
                                                 const std::string& session_path) {
  base::IgnoreSigpipe();
  base::Result<std::unique_ptr<base::Process>> proc =
      AgentProcess::Spawn(ctx, "hostclient/local: ", opts_, BuildArgs(opts_, cwd, session_path), cwd);
  if (!proc.ok()) return proc.error();

  return StartAgentSession(ctx, std::make_shared<session>(opts_, cwd, session_path), std::move(proc.value()),
                           opts_.HandshakeTimeout);
}

}  // namespace parleyd::hostclient::local
