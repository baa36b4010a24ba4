#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/file.h"
#include "base/line_reader.h"
#include "base/process.h"
#include "base/text.h"
#include "parleyd/hostclient/acp/acp.h"
#include "parleyd/hostclient/acp/files.h"
#include "parleyd/hostclient/acp/translate.h"
#include "parleyd/hostclient/agent_process.h"

namespace parleyd::hostclient::acp {
namespace {

using namespace std::chrono_literals;
using base::Json;

constexpr size_t kMaxLine = 4 << 20;
constexpr size_t kEventQueueSize = 256;

constexpr const char* kNoteNoLoad = "智能体不支持恢复会话，已开启新会话。";
constexpr const char* kNoteLoadFailed = "无法恢复之前的会话，已开启新会话。";

// The answer to one of the session's own requests, or the wake-up put there
// when the process exits.
struct slotItem {
  WireMessage msg;
  bool wake = false;
};
using slotQueue = base::BoundedQueue<slotItem>;

std::string ctxMessage(const base::Error& err) { return err.message(); }

class session : public HostSession {
 public:
  session(const Options& opts, std::string cwd, std::string requested)
      : opts_(opts), cwd_(std::move(cwd)), root_(RealRoot(opts.FsRoot.empty() ? cwd_ : opts.FsRoot)),
        requested_(std::move(requested)), events_(std::make_shared<EventQueue>(kEventQueueSize)),
        agent_("hostclient/acp: ", true), abandonCtx_(agent_.AbandonCtx()) {
    std::tie(deliverCtx_, stopDeliver_) = base::WithCancel(abandonCtx_);
  }

  ~session() override { agent_.Stop(); }

  void start(std::unique_ptr<base::Process> proc) {
    agent_.Start(
        std::move(proc), [this](const base::Ctx& read_ctx) { readLoop(read_ctx); }, [this] { exitRecorded(); });
  }

  base::Error handshake(const base::Ctx& ctx) {
    base::Error err = doHandshake(ctx);
    if (!err) return err;
    if (const HostFailure* f = AsHostFailure(err); f && f->Phase == "startup" && f->Recoverability == "retry_safe") {
      return err;  // already a startup failure of its own
    }
    if (const HostFailure* f = AsHostFailure(err);
        f && (f->Code == "process_io_failed" || f->Code == "process_exited") && !exited()) {
      // A write into a pipe the agent has closed: it is exiting; let its
      // exit (and the last of its standard error) be recorded first.
      agent_.SettleAfterBrokenPipe();
    }
    return agent_.HandshakeFailure(err, ctx->Err().Is(base::DeadlineExceeded()), opts_.HandshakeTimeout);
  }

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
    if (cmd.ID.empty()) cmd.ID = "acp-" + std::to_string(cmdCounter_.fetch_add(1) + 1);
    Response r;
    r.ID = cmd.ID;
    r.Command = cmd.Type;
    const std::string phase = cmd.Type == "prompt" || cmd.Type == "abort" ? "turn" : "command";
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return MakeFailure("client_closed", phase, "user_action", "hostclient/acp: session is closed");
    }
    if (cmd.Type == "prompt") {
      std::string text;
      if (cmd.Data.is_object()) {
        auto it = cmd.Data.find("message");
        if (it != cmd.Data.end() && it->is_string()) text = it->get<std::string>();
      }
      uint64_t before = 0;
      if (base::Error err = prompt(ctx, text, &before)) return err;
      r.Success = true;
      r.AgentEndsBefore = before;
      return r;
    }
    if (cmd.Type == "get_state") {
      r.Success = true;
      r.Data = Json{{"sessionFile", SessionPath()}};
      return r;
    }
    if (cmd.Type == "host_response" || cmd.Type == "abort") {
      if (base::Error err = SendNoReply(ctx, cmd)) return err;
      r.Success = true;
      return r;
    }
    return MakeFailure("command_failed", phase, "continue_session",
                       "hostclient/acp: " + cmd.Type + " is not supported by ACP agents");
  }

  base::Error SendNoReply(const base::Ctx& ctx, Command cmd) override {
    if (cmd.Type == "host_response") return answerPermission(cmd);
    if (cmd.Type == "abort") return cancelTurn();
    auto r = Send(ctx, std::move(cmd));
    return r.ok() ? base::Error() : r.error();
  }

  std::string SessionPath() override {
    std::lock_guard<std::mutex> lock(mu_);
    return sessionID_.empty() ? requested_ : sessionID_;
  }

 private:
  bool exited() { return agent_.Exited(); }

  // ---- writing -------------------------------------------------------------------

  base::Error writeLine(const base::Ctx& ctx, const std::string& line, const std::string& phase) {
    size_t written = 0;
    base::Error err = agent_.Stdin().WriteLine(ctx, line, &written);
    if (!err) return err;
    if (written == 0 && base::IsContextError(err)) {
      return MakeFailure(err.Is(base::DeadlineExceeded()) ? "request_timeout" : "request_cancelled", phase,
                         "continue_session", "hostclient/acp: write canceled: " + err.message(), err);
    }
    return MakeFailure("process_io_failed", phase, "restart_session", "hostclient/acp: write stdin: " + err.message(),
                       err);
  }

  // A request of the session's own, answered by the agent.
  base::Result<Json> call(const base::Ctx& ctx, const std::string& method, Json params, const std::string& phase,
                          int64_t* id_out = nullptr) {
    const int64_t id = nextID_.fetch_add(1) + 1;
    auto slot = std::make_shared<slotQueue>(1);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return MakeFailure("client_closed", phase, "user_action", "hostclient/acp: session is closed");
      pending_[id] = slot;
      if (id_out) *id_out = id;  // read by the reader under mu_
    }
    struct unregister {
      session* s;
      int64_t id;
      ~unregister() {
        std::lock_guard<std::mutex> lock(s->mu_);
        s->pending_.erase(id);
      }
    } guard{this, id};
    if (base::Error err = writeLine(ctx, EncodeRequest(id, method, std::move(params)), phase)) return err;

    bool gone = false;
    std::optional<slotItem> item = agent_.AwaitSlot(ctx, *slot, &gone);
    if (item && !item->wake) {
      if (!item->msg.IsError) return std::move(item->msg.Result);
      return MakeFailure("command_failed", phase, "continue_session",
                         method + ": " + item->msg.ErrorMessage + " (" + std::to_string(item->msg.ErrorCode) + ")");
    }
    if (item || gone) return agent_.ExitedBeforeResponse(phase, "method=" + method);
    base::Error err = ctx->Err();
    return MakeFailure(err.Is(base::DeadlineExceeded()) ? "request_timeout" : "request_cancelled", phase,
                       "continue_session", "hostclient/acp: " + method + " canceled: " + ctxMessage(err), err);
  }

  // ---- opening -------------------------------------------------------------------

  base::Error doHandshake(const base::Ctx& ctx) {
    Json init{{"protocolVersion", kProtocolVersion},
              {"clientCapabilities",
               Json{{"fs", Json{{"readTextFile", true}, {"writeTextFile", true}}}, {"terminal", false}}},
              {"clientInfo", Json{{"name", "parleyd"}, {"version", PARLEY_VERSION}}}};
    auto r = call(ctx, "initialize", std::move(init), "startup");
    if (!r.ok()) return r.error();
    int64_t version = -1;
    if (r->is_object()) {
      auto v = r->find("protocolVersion");
      if (v != r->end() && v->is_number_integer()) version = v->get<int64_t>();
      auto caps = r->find("agentCapabilities");
      if (caps != r->end() && caps->is_object()) {
        auto ls = caps->find("loadSession");
        canLoad_ = ls != caps->end() && ls->is_boolean() && ls->get<bool>();
        auto pc = caps->find("promptCapabilities");
        if (pc != caps->end() && pc->is_object()) {
          auto img = pc->find("image");
          images_ = img != pc->end() && img->is_boolean() && img->get<bool>();
        }
      }
    }
    if (version != kProtocolVersion) {
      return MakeFailure("command_failed", "startup", "retry_safe",
                         "hostclient/acp: the agent speaks ACP protocol version " + std::to_string(version) +
                             ", not " + std::to_string(kProtocolVersion));
    }
    const char* note = nullptr;
    if (!requested_.empty() && canLoad_) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        loading_ = true;
      }
      Json params{{"sessionId", requested_}, {"cwd", cwd_}, {"mcpServers", Json::array()}};
      auto loaded = call(ctx, "session/load", std::move(params), "startup", &loadID_);
      {
        std::lock_guard<std::mutex> lock(mu_);
        loading_ = false;
      }
      if (loaded.ok()) {
        std::lock_guard<std::mutex> lock(mu_);
        sessionID_ = requested_;
        return base::Error();
      }
      const HostFailure* f = AsHostFailure(loaded.error());
      if (!f || f->Code != "command_failed") return loaded.error();
      note = kNoteLoadFailed;  // the agent refused: it no longer has that session
    } else if (!requested_.empty()) {
      note = kNoteNoLoad;
    }
    auto created = call(ctx, "session/new", Json{{"cwd", cwd_}, {"mcpServers", Json::array()}}, "startup");
    if (!created.ok()) return created.error();
    std::string id;
    if (created->is_object()) (void)base::GetString(*created, "sessionId", &id);
    if (id.empty()) {
      return MakeFailure("command_failed", "startup", "retry_safe", "hostclient/acp: session/new returned no sessionId");
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      sessionID_ = id;
    }
    if (note) {
      deliverEvent(MakeEvent(Json{{"type", "message_update"},
                                  {"assistantMessageEvent", Json{{"type", "text_delta"}, {"delta", note}}}}));
      deliverEvent(MakeEvent(
          Json{{"type", "message_end"}, {"message", Json{{"role", "notice"}, {"stopReason", "stop"}}}}));
    }
    return base::Error();
  }

  // ---- turns ---------------------------------------------------------------------

  // Starts a session/prompt, or queues the text for the next one while a turn
  // runs (ACP has no steering). *ends_before: the agent_end events the turn
  // taking this text comes after.
  base::Error prompt(const base::Ctx& ctx, const std::string& text, uint64_t* ends_before) {
    int64_t id = 0;
    std::string sid;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (promptRunning_) {
        queued_.push_back(text);
        *ends_before = agentEnds_ + 1;
        return base::Error();
      }
      id = nextID_.fetch_add(1) + 1;
      promptRunning_ = true;
      promptID_ = id;
      *ends_before = agentEnds_;
      sid = sessionID_;
    }
    base::Error err = writePrompt(ctx, id, sid, text);
    if (err) {
      std::lock_guard<std::mutex> lock(mu_);
      if (promptID_ == id) promptRunning_ = false;
      turnCv_.notify_all();
    }
    return err;
  }

  base::Error writePrompt(const base::Ctx& ctx, int64_t id, const std::string& sid, const std::string& text) {
    Json params{{"sessionId", sid}, {"prompt", PromptBlocks(text, root_, images_)}};
    return writeLine(ctx, EncodeRequest(id, "session/prompt", std::move(params)), "turn");
  }

  // The reader saw the response to the running session/prompt.
  void endTurn(const WireMessage& m) {
    std::string stop, error;
    if (m.IsError) {
      error = m.ErrorMessage.empty() ? "agent error " + std::to_string(m.ErrorCode) : m.ErrorMessage;
    } else if (m.Result.is_object()) {
      (void)base::GetString(m.Result, "stopReason", &stop);
    }
    std::vector<AgentEvent> evs = mapper_.EndTurn(stop, error);
    int64_t next = 0;
    std::string text, sid;
    {
      std::lock_guard<std::mutex> lock(mu_);
      agentEnds_++;
      promptRunning_ = false;
      if (!queued_.empty() && !closing_) {
        for (size_t i = 0; i < queued_.size(); i++) text += (i ? "\n" : "") + queued_[i];
        queued_.clear();
        next = nextID_.fetch_add(1) + 1;
        promptRunning_ = true;
        promptID_ = next;
        sid = sessionID_;
      }
      turnCv_.notify_all();
    }
    // The turn counts as ended before its agent_end is seen, so a prompt sent
    // by whoever reads it starts the next turn instead of being queued.
    for (auto& ev : evs) deliverEvent(std::move(ev));
    if (next && writePrompt(abandonCtx_, next, sid, text)) {
      WireMessage failed;
      failed.ID = next;
      failed.IsError = true;
      failed.ErrorMessage = "hostclient/acp: could not send the queued prompt";
      endTurn(failed);
    }
  }

  base::Error cancelTurn() {
    std::string sid;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!promptRunning_) return base::Error();
      queued_.clear();
      sid = sessionID_;
    }
    base::Error err = writeLine(abandonCtx_, EncodeNotification("session/cancel", Json{{"sessionId", sid}}), "turn");
    cancelPermissions();
    return err;
  }

  void cancelPermissions() {
    std::map<std::string, pendingPermission> perms;
    {
      std::lock_guard<std::mutex> lock(mu_);
      perms.swap(perms_);
    }
    for (auto& [id, p] : perms) (void)writeLine(abandonCtx_, EncodeResult(p.rpcID, OutcomeCancelled()), "turn");
  }

  base::Error answerPermission(const Command& cmd) {
    pendingPermission p;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = perms_.find(cmd.ID);
      if (it == perms_.end()) return base::Error();  // answered already (cancelled)
      p = std::move(it->second);
      perms_.erase(it);
    }
    return writeLine(abandonCtx_, EncodeResult(p.rpcID, PermissionOutcome(cmd, p.options)), "turn");
  }

  // ---- closing -------------------------------------------------------------------

  base::Error doClose() {
    const auto deadline = base::Clock::now() + opts_.CloseTimeout;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    stopDeliver_();  // nobody reads the events any more
    (void)cancelTurn();
    {
      std::unique_lock<std::mutex> lock(mu_);
      turnCv_.wait_until(lock, deadline, [this] { return !promptRunning_ || exited(); });
    }
    agent_.Stdin().Close(nullptr, "");
    return agent_.FinishClose(deadline, opts_.CloseTimeout, [this] { markClosed(); });
  }

  void markClosed() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    pending_.clear();
  }

  // ---- reading -------------------------------------------------------------------

  // The exit is recorded: wakes the end of a close and the requests still
  // waiting.
  void exitRecorded() {
    std::lock_guard<std::mutex> lock(mu_);
    turnCv_.notify_all();
    for (auto& [id, slot] : pending_) {
      slotItem wake;
      wake.wake = true;
      slot->TryPut(wake);
    }
  }

  void readLoop(const base::Ctx& read_ctx) {
    base::LineReader reader(agent_.process()->stdout_fd(), kMaxLine);
    for (;;) {
      base::Result<std::string> line = reader.ReadLine(read_ctx);
      if (!line.ok()) break;
      if (line->empty()) continue;
      handleLine(std::move(line.value()));
      if (abandonCtx_->Done()) break;
    }
    events_->Close();
  }

  void handleLine(std::string line) {
    WireMessage m = ClassifyLine(line);
    switch (m.Kind) {
      case WireKind::kInvalid:
        deliverEvent(GarbageEvent(std::move(line)));
        return;
      case WireKind::kResponse:
        handleResponse(std::move(m));
        return;
      case WireKind::kNotification:
        handleNotification(m);
        return;
      case WireKind::kRequest:
        handleRequest(m);
        return;
    }
  }

  void handleResponse(WireMessage m) {
    if (!m.ID.is_number_integer()) return;
    const int64_t id = m.ID.get<int64_t>();
    bool turnEnd = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (id == loadID_) loading_ = false;  // the replay is over
      turnEnd = promptRunning_ && id == promptID_;
      if (!turnEnd) {
        auto it = pending_.find(id);
        if (it != pending_.end()) {
          slotItem item;
          item.msg = std::move(m);
          it->second->TryPut(std::move(item));
        }
        return;
      }
    }
    endTurn(m);
  }

  void handleNotification(const WireMessage& m) {
    if (m.Method != "session/update" || !m.Params.is_object()) return;
    std::string sid;
    (void)base::GetString(m.Params, "sessionId", &sid);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (loading_ || sid != sessionID_) return;  // replayed history, or another session
    }
    auto it = m.Params.find("update");
    if (it == m.Params.end()) return;
    for (auto& ev : mapper_.Map(*it)) deliverEvent(std::move(ev));
  }

  void reply(const Json& id, base::Result<Json> result) {
    std::string line = result.ok() ? EncodeResult(id, std::move(*result))
                                   : EncodeError(id, base::IsNotExist(result.error()) ? kResourceNotFound : kInvalidParams,
                                                 result.error().message());
    (void)writeLine(abandonCtx_, line, "turn");
  }

  void handleRequest(const WireMessage& m) {
    const Json& p = m.Params;
    if (m.Method == "session/request_permission") {
      std::vector<PermissionOption> options = PermissionOptions(p);
      if (opts_.Permissions != Permission::kAsk) {
        std::string choice = AutoChoice(opts_.Permissions, options);
        reply(m.ID, choice.empty() ? OutcomeCancelled() : OutcomeSelected(choice));
        return;
      }
      std::string hostID;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (promptRunning_ && !closing_) {
          hostID = "perm-" + std::to_string(++permCounter_);
          perms_[hostID] = pendingPermission{m.ID, options};
        }
      }
      if (hostID.empty()) {
        reply(m.ID, OutcomeCancelled());  // no turn to ask in
        return;
      }
      deliverEvent(PermissionRequestEvent(hostID, p));
      return;
    }
    if (m.Method == "fs/read_text_file" || m.Method == "fs/write_text_file") {
      std::string path;
      (void)base::GetString(p, "path", &path);
      if (m.Method == "fs/read_text_file") {
        auto num = [&](const char* key) -> std::optional<int64_t> {
          auto it = p.is_object() ? p.find(key) : p.end();
          if (!p.is_object() || it == p.end() || !it->is_number_integer()) return std::nullopt;
          return it->get<int64_t>();
        };
        auto content = ReadTextFile(root_, path, num("line"), num("limit"));
        if (!content.ok()) return reply(m.ID, content.error());
        return reply(m.ID, Json{{"content", std::move(*content)}});
      }
      std::string content;
      if (base::GetString(p, "content", &content)) return reply(m.ID, base::Error::New("content must be a string"));
      if (base::Error err = WriteTextFile(root_, path, content)) return reply(m.ID, err);
      return reply(m.ID, Json::object());
    }
    (void)writeLine(abandonCtx_, EncodeError(m.ID, kMethodNotFound, "method not found: " + m.Method), "turn");
  }

  void deliverEvent(AgentEvent ev) { (void)events_->Put(deliverCtx_, std::move(ev)); }

  struct pendingPermission {
    Json rpcID;
    std::vector<PermissionOption> options;
  };

  const Options opts_;
  const std::string cwd_;
  const std::string root_;
  const std::string requested_;

  // mu_ guards everything below up to the mapper.
  std::mutex mu_;
  std::condition_variable turnCv_;
  std::string sessionID_;
  std::map<int64_t, std::shared_ptr<slotQueue>> pending_;
  bool closed_ = false;
  bool closing_ = false;
  bool loading_ = false;
  int64_t loadID_ = -1;
  bool promptRunning_ = false;
  int64_t promptID_ = -1;
  std::vector<std::string> queued_;
  uint64_t agentEnds_ = 0;
  std::map<std::string, pendingPermission> perms_;
  uint64_t permCounter_ = 0;

  UpdateMapper mapper_;  // reader thread only
  bool canLoad_ = false;  // set by the handshake, before any prompt
  bool images_ = false;

  std::atomic<int64_t> nextID_{0};
  std::atomic<uint64_t> cmdCounter_{0};
  std::shared_ptr<EventQueue> events_;

  std::once_flag closeOnce_;
  base::Error closeResult_;

  AgentProcess agent_;
  const base::Ctx abandonCtx_;  // agent_'s: ends when the session is destroyed
  base::Ctx deliverCtx_;
  base::CancelFunc stopDeliver_;
};

}  // namespace

Client::Client(Options opts) : opts_(std::move(opts)) {
  ApplyTimeoutDefaults(&opts_);
}

std::shared_ptr<Client> New(Options opts) { return std::make_shared<Client>(std::move(opts)); }

base::Result<HostSessionPtr> Client::OpenSession(const base::Ctx& ctx, const std::string& cwd,
                                                 const std::string& session_path) {
  base::IgnoreSigpipe();
  const std::string prefix = "hostclient/acp: ";
  if (opts_.Bin.empty()) return AgentProcess::SpawnFailure(prefix, opts_.Bin, base::Error::New("no agent program configured"));
  base::Result<std::unique_ptr<base::Process>> proc = AgentProcess::Spawn(ctx, prefix, opts_, opts_.Args, cwd);
  if (!proc.ok()) return proc.error();

  return StartAgentSession(ctx, std::make_shared<session>(opts_, cwd, session_path), std::move(proc.value()),
                           opts_.HandshakeTimeout);
}

}  // namespace parleyd::hostclient::acp
