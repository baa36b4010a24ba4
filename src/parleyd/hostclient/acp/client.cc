#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/callbacks.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/line_reader.h"
#include "base/process.h"
#include "base/text.h"
#include "base/waiter.h"
#include "parleyd/hostclient/acp/acp.h"
#include "parleyd/hostclient/acp/files.h"
#include "parleyd/hostclient/acp/translate.h"
#include "parleyd/hostclient/local/stdin_writer.h"

namespace parleyd::hostclient::acp {
namespace {

using namespace std::chrono_literals;
using base::Json;

constexpr size_t kMaxLine = 4 << 20;
constexpr size_t kStderrTail = 2048;
constexpr size_t kStderrKeep = 4 * kStderrTail;
constexpr size_t kEventQueueSize = 256;
constexpr auto kReaderGrace = 2s;
constexpr auto kFailedHandshakeGrace = 2s;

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
        exitCallbacks_(base::CallbackList::Create()) {
    std::tie(abandonCtx_, abandon_) = base::WithCancel(base::Background());
    std::tie(readCtx_, stopRead_) = base::WithCancel(abandonCtx_);
    std::tie(deliverCtx_, stopDeliver_) = base::WithCancel(abandonCtx_);
  }

  ~session() override {
    abandon_();
    abandonWake_.Wake();
    if (proc_ && !proc_->Exited()) (void)proc_->SignalGroup(SIGKILL);
    if (waiter_.joinable()) waiter_.join();
    if (reader_.joinable()) reader_.join();
    exitSub_.Reset();
  }

  void start(std::unique_ptr<base::Process> proc) {
    proc_ = std::move(proc);
    stdin_ = std::make_unique<local::StdinWriter>(proc_.get());
    if (proc_->stderr_fd() >= 0) (void)base::SetNonBlocking(proc_->stderr_fd(), true);
    exitSub_ = proc_->OnExit([this] { exitWake_.Wake(); });
    reader_ = std::thread([this] { readLoop(); });
    waiter_ = std::thread([this] { waitLoop(); });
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
      if (proc_->WaitFor(kFailedHandshakeGrace)) waitRecorded(kReaderGrace + 500ms);
    }
    if (exited()) {
      return MakeFailure("process_exited", "startup", "retry_safe",
                         "hostclient/acp: subprocess exited during handshake: " + tailStderr(), err);
    }
    if (ctx->Err().Is(base::DeadlineExceeded())) {
      std::string tail = tailStderr();
      std::string msg = "hostclient/acp: handshake timed out after " + base::FormatDuration(opts_.HandshakeTimeout);
      if (!tail.empty()) msg += "; subprocess stderr: " + tail;
      return MakeFailure("handshake_timeout", "startup", "retry_safe", msg, err);
    }
    return MakeFailure("command_failed", "startup", "retry_safe", "hostclient/acp: handshake failed: " + err.message(),
                       err);
  }

  void abandonAfterFailedHandshake(bool kill_now) {
    stdin_->Close(nullptr, "");
    if (kill_now || !proc_->WaitFor(kFailedHandshakeGrace)) {
      (void)proc_->SignalGroup(SIGKILL);
      (void)proc_->Wait(base::Background());
    }
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    pending_.clear();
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
  bool exited() {
    std::lock_guard<std::mutex> lock(mu_);
    return exited_;
  }

  // ---- writing -------------------------------------------------------------------

  base::Error writeLine(const base::Ctx& ctx, const std::string& line, const std::string& phase) {
    size_t written = 0;
    base::Error err = stdin_->WriteLine(ctx, line, &written);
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

    base::Waiter waiter;
    base::Subscription onCancel = ctx->OnCancel(waiter.Waker());
    base::Subscription onSlot = slot->Subscribe(waiter.Waker());
    base::Subscription onExit = exitCallbacks_->Add(waiter.Waker());
    for (;;) {
      std::optional<slotItem> item = slot->TryTake();
      if (item && !item->wake) {
        if (!item->msg.IsError) return std::move(item->msg.Result);
        return MakeFailure("command_failed", phase, "continue_session",
                           method + ": " + item->msg.ErrorMessage + " (" + std::to_string(item->msg.ErrorCode) + ")");
      }
      if (item || exited()) {
        return MakeFailure("process_exited", phase, "restart_session",
                           "hostclient/acp: subprocess exited before response (method=" + method + "): " + tailStderr());
      }
      if (ctx->Done()) {
        base::Error err = ctx->Err();
        return MakeFailure(err.Is(base::DeadlineExceeded()) ? "request_timeout" : "request_cancelled", phase,
                           "continue_session", "hostclient/acp: " + method + " canceled: " + ctxMessage(err), err);
      }
      waiter.Wait();
    }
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
      turnCv_.wait_until(lock, deadline, [this] { return !promptRunning_ || exited_; });
    }
    stdin_->Close(nullptr, "");
    bool killed = false;
    std::optional<base::ExitStatus> status = proc_->WaitFor(deadline - base::Clock::now());
    if (!status) {
      (void)proc_->SignalGroup(SIGKILL);
      base::Result<base::ExitStatus> st = proc_->Wait(base::Background());
      if (st.ok()) status = *st;
      killed = true;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      pending_.clear();
    }
    if (killed) {
      return MakeFailure("shutdown_timeout", "shutdown", "restart_session",
                         "hostclient/acp: shutdown timed out after " + base::FormatDuration(opts_.CloseTimeout));
    }
    if (status && status->success()) return base::Error();
    waitRecorded(kReaderGrace + 500ms);
    return MakeFailure("process_exited", "shutdown", "restart_session",
                       "hostclient/acp: subprocess exited non-zero: " + tailStderr());
  }

  void waitRecorded(std::chrono::nanoseconds limit) {
    base::Waiter waiter;
    base::Subscription sub = exitCallbacks_->Add(waiter.Waker());
    const auto until = base::Clock::now() + limit;
    while (!exited()) {
      if (!waiter.Wait(until)) return;
    }
  }

  // ---- reading -------------------------------------------------------------------

  std::string tailStderr() {
    std::lock_guard<std::mutex> lock(stderrMu_);
    if (stderrTotal_ <= kStderrTail) return stderrBuf_;
    return "..." + stderrBuf_.substr(stderrBuf_.size() - kStderrTail);
  }

  bool drainStderr(int fd, int max_reads) {
    char buf[4096];
    for (int i = 0; i < max_reads; i++) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard<std::mutex> lock(stderrMu_);
        stderrBuf_.append(buf, static_cast<size_t>(n));
        stderrTotal_ += static_cast<size_t>(n);
        if (stderrBuf_.size() > kStderrKeep) stderrBuf_.erase(0, stderrBuf_.size() - kStderrTail);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
    return true;
  }

  void waitLoop() {
    const int errFd = proc_->stderr_fd();
    bool errOpen = errFd >= 0;
    while (!proc_->Exited()) {
      pollfd fds[3] = {{exitWake_.fd(), POLLIN, 0}, {errOpen ? errFd : -1, POLLIN, 0}, {abandonWake_.fd(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0 && errno != EINTR) break;
      if (errOpen && fds[1].revents != 0) errOpen = drainStderr(errFd, 1);
      if (abandonWake_.woken()) {
        (void)proc_->Wait(base::Background());
        break;
      }
    }
    const auto graceEnd = base::Clock::now() + kReaderGrace;
    while (!readerDone_.load() && !abandonWake_.woken()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(graceEnd - base::Clock::now());
      if (left.count() <= 0) break;
      pollfd fds[3] = {{readerDoneWake_.fd(), POLLIN, 0}, {errOpen ? errFd : -1, POLLIN, 0}, {abandonWake_.fd(), POLLIN, 0}};
      int r = ::poll(fds, 3, static_cast<int>(left.count()) + 1);
      if (r < 0 && errno != EINTR) break;
      if (errOpen && fds[1].revents != 0) errOpen = drainStderr(errFd, 1);
    }
    if (!readerDone_.load()) stopRead_();
    if (errOpen) drainStderr(errFd, 64);
    {
      std::lock_guard<std::mutex> lock(mu_);
      exited_ = true;
      turnCv_.notify_all();
    }
    exitCallbacks_->InvokeAll(false);
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, slot] : pending_) {
      slotItem wake;
      wake.wake = true;
      slot->TryPut(wake);
    }
  }

  void readLoop() {
    base::LineReader reader(proc_->stdout_fd(), kMaxLine);
    for (;;) {
      base::Result<std::string> line = reader.ReadLine(readCtx_);
      if (!line.ok()) break;
      if (line->empty()) continue;
      handleLine(std::move(line.value()));
      if (abandonCtx_->Done()) break;
    }
    events_->Close();
    readerDone_.store(true);
    readerDoneWake_.Wake();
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

  std::unique_ptr<base::Process> proc_;
  std::unique_ptr<local::StdinWriter> stdin_;

  std::mutex stderrMu_;
  std::string stderrBuf_;
  size_t stderrTotal_ = 0;

  // mu_ guards everything below up to the mapper.
  std::mutex mu_;
  std::condition_variable turnCv_;
  std::string sessionID_;
  std::map<int64_t, std::shared_ptr<slotQueue>> pending_;
  bool closed_ = false;
  bool closing_ = false;
  bool exited_ = false;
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
  std::shared_ptr<base::CallbackList> exitCallbacks_;

  std::once_flag closeOnce_;
  base::Error closeResult_;

  base::Ctx abandonCtx_;
  base::CancelFunc abandon_;
  base::Ctx readCtx_;
  base::CancelFunc stopRead_;
  base::Ctx deliverCtx_;
  base::CancelFunc stopDeliver_;
  base::WakeFd exitWake_;
  base::WakeFd readerDoneWake_;
  base::WakeFd abandonWake_;
  std::atomic<bool> readerDone_{false};
  base::Subscription exitSub_;

  std::thread reader_;
  std::thread waiter_;
};

}  // namespace

Client::Client(Options opts) : opts_(std::move(opts)) {
  if (opts_.HandshakeTimeout.count() == 0) opts_.HandshakeTimeout = 30s;
  if (opts_.CloseTimeout.count() == 0) opts_.CloseTimeout = 5s;
}

std::shared_ptr<Client> New(Options opts) { return std::make_shared<Client>(std::move(opts)); }

base::Result<HostSessionPtr> Client::OpenSession(const base::Ctx& ctx, const std::string& cwd,
                                                 const std::string& session_path) {
  base::IgnoreSigpipe();
  auto spawnFailure = [&](const base::Error& cause) {
    return MakeFailure("process_spawn_failed", "startup", "retry_safe",
                       "hostclient/acp: spawn coding-agent (" + opts_.Bin + "): " + cause.message(), cause);
  };
  if (opts_.Bin.empty()) return spawnFailure(base::Error::New("no agent program configured"));
  if (ctx->Done()) return spawnFailure(ctx->Err());

  base::SpawnOptions so;
  so.program = opts_.Bin;
  so.args = opts_.Args;
  so.dir = cwd;
  for (const auto& name : opts_.DropEnv) {
    if (!opts_.ExtraEnv.count(name)) so.env_remove.push_back(name);
  }
  for (const auto& [name, value] : opts_.ExtraEnv) so.env_overrides.emplace_back(name, value);
  so.stdin_mode = base::Stdio::kPipe;
  so.stdout_mode = base::Stdio::kPipe;
  so.stderr_mode = base::Stdio::kPipe;
  so.new_process_group = true;
  base::Result<std::unique_ptr<base::Process>> proc = base::Process::Spawn(so);
  if (!proc.ok()) return spawnFailure(proc.error());

  auto s = std::make_shared<session>(opts_, cwd, session_path);
  s->start(std::move(proc.value()));
  auto [hctx, cancel] = base::WithTimeout(ctx, opts_.HandshakeTimeout);
  base::Error err = s->handshake(hctx);
  cancel();
  if (err) {
    s->abandonAfterFailedHandshake(ctx->Done());
    return err;
  }
  return HostSessionPtr(s);
}

}  // namespace parleyd::hostclient::acp
