#include "testing/recording_transport/recording_transport.h"

#include <chrono>
#include <thread>

namespace parleyd::fakes {

namespace {
// "[label=value|label=value]" per row.
std::string buttonsForm(const transport::OutboundMessage& msg) {
  std::string out;
  for (const auto& row : msg.Buttons) {
    out += "[";
    for (size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + row[i].Text + "=" + row[i].Value;
    out += "]";
  }
  return out;
}
}  // namespace

std::string Call::String() const {
  std::string s = Op;
  if (Op == "send") {
    s += " " + MessageID;
    if (Streaming) s += " stream";
    if (!ReplyToID.empty()) s += " ^" + ReplyToID;
    s += ": " + Text;
  } else if (Op == "edit") {
    s += " " + MessageID;
    if (Streaming) s += " stream";
    s += ": " + Text;
  } else if (Op == "end" || Op == "delete") {
    s += " " + MessageID;
  } else if (Op == "attach") {
    s += " " + Kind + " " + Path + ": " + Text;
  } else if (Op == "react+" || Op == "react-") {
    s += " " + MessageID + ": " + Text;
  }
  if ((Op == "send" || Op == "edit") && !Buttons.empty()) s += " " + Buttons;
  if (Failed) s += " (failed)";
  return s;
}

RecordingTransport::RecordingTransport(transport::Capabilities caps, std::string name)
    : name_(std::move(name)), caps_(caps) {}

void RecordingTransport::SetFailer(Failer f) {
  std::lock_guard<std::mutex> lock(mu_);
  failer_ = std::move(f);
}

void RecordingTransport::SetCapabilities(transport::Capabilities caps) {
  std::lock_guard<std::mutex> lock(mu_);
  caps_ = caps;
}

transport::Capabilities RecordingTransport::Capabilities() const {
  std::lock_guard<std::mutex> lock(mu_);
  return caps_;
}

std::vector<Call> RecordingTransport::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<std::string> RecordingTransport::Strings(bool with_typing) const {
  std::vector<std::string> out;
  for (const Call& c : Calls()) {
    if (!with_typing && c.Op == "typing") continue;
    out.push_back(c.String());
  }
  return out;
}

std::vector<std::string> RecordingTransport::SentTexts() const {
  std::vector<std::string> out;
  for (const Call& c : Calls()) {
    if (c.Op == "send" && !c.Failed) out.push_back(c.Text);
  }
  return out;
}

int RecordingTransport::Count(const std::string& op) const {
  int n = 0;
  for (const Call& c : Calls()) n += c.Op == op;
  return n;
}

bool RecordingTransport::WaitFor(const std::function<bool(const std::vector<Call>&)>& pred,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pred(calls_); });
}

bool RecordingTransport::WaitForSends(size_t n, std::chrono::milliseconds timeout) const {
  return WaitFor(
      [n](const std::vector<Call>& calls) {
        size_t sends = 0;
        for (const Call& c : calls) sends += c.Op == "send";
        return sends >= n;
      },
      timeout);
}

void RecordingTransport::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
}

std::string RecordingTransport::nextID() {
  std::lock_guard<std::mutex> lock(mu_);
  return "m" + std::to_string(++nextID_);
}

base::Error RecordingTransport::record(Call c) {
  Failer failer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    failer = failer_;
  }
  base::Error err = failer ? failer(c) : base::Error();
  c.Failed = !err.ok();
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(c));
  }
  cv_.notify_all();
  return err;
}

base::Error RecordingTransport::DeleteMessage(const base::Ctx&, const std::string& chat_id,
                                              const std::string& message_id) {
  return record(Call{.Op = "delete", .ChatID = chat_id, .MessageID = message_id});
}

base::Error RecordingTransport::EditMessage(const base::Ctx&, const std::string& chat_id,
                                            const std::string& message_id, const transport::OutboundMessage& msg) {
  return record(Call{.Op = "edit",
                     .ChatID = chat_id,
                     .MessageID = message_id,
                     .Text = msg.Text,
                     .ReplyToID = msg.ReplyToID,
                     .Streaming = msg.Streaming,
                     .Buttons = buttonsForm(msg)});
}

base::Error RecordingTransport::EndStream(const base::Ctx&, const std::string& chat_id,
                                          const std::string& message_id) {
  return record(Call{.Op = "end", .ChatID = chat_id, .MessageID = message_id});
}

base::Result<std::string> RecordingTransport::SendAttachment(const base::Ctx&, const std::string& chat_id,
                                                             const transport::OutboundAttachment& att) {
  std::string id = nextID();
  base::Error err = record(
      Call{.Op = "attach", .ChatID = chat_id, .MessageID = id, .Text = att.Caption, .Kind = att.Kind, .Path = att.Path});
  if (err) return err;
  return id;
}

base::Result<std::string> RecordingTransport::SendMessage(const base::Ctx&, const std::string& chat_id,
                                                          const transport::OutboundMessage& msg) {
  std::string id = nextID();
  base::Error err = record(Call{.Op = "send",
                                .ChatID = chat_id,
                                .MessageID = id,
                                .Text = msg.Text,
                                .ReplyToID = msg.ReplyToID,
                                .Streaming = msg.Streaming,
                                .Buttons = buttonsForm(msg)});
  if (err) return err;
  return id;
}

base::Error RecordingTransport::ShowTyping(const base::Ctx&, const std::string& chat_id) {
  return record(Call{.Op = "typing", .ChatID = chat_id});
}

base::Error RecordingTransport::Start(const base::Ctx& ctx, transport::MessageHandler*) {
  (void)record(Call{.Op = "start"});
  ctx->Wait();
  return base::Error();
}

base::Error RecordingTransport::Stop() { return record(Call{.Op = "stop"}); }

base::Error ReactingTransport::AddReaction(const base::Ctx&, const std::string& chat_id,
                                           const std::string& message_id, const std::string& emoji) {
  return record(Call{.Op = "react+", .ChatID = chat_id, .MessageID = message_id, .Text = emoji});
}

base::Error ReactingTransport::RemoveReaction(const base::Ctx&, const std::string& chat_id,
                                              const std::string& message_id, const std::string& emoji) {
  return record(Call{.Op = "react-", .ChatID = chat_id, .MessageID = message_id, .Text = emoji});
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// ---- events -----------------------------------------------------------------------

hostclient::AgentEvent EventFromLine(const std::string& line) {
  hostclient::AgentEvent ev;
  ev.RawLine = line;
  auto parsed = base::ParseJSON(line);
  if (!parsed.ok()) {
    ev.Type = "error";
    ev.Raw = line;
    return ev;
  }
  ev.Raw = std::move(*parsed);
  if (ev.Raw.is_object()) {
    auto it = ev.Raw.find("type");
    if (it != ev.Raw.end() && it->is_string()) ev.Type = it->get<std::string>();
  }
  return ev;
}

namespace {
std::string line(const base::Json& j) { return base::EncodeJSON(j); }
}  // namespace

std::string TextDelta(const std::string& delta) {
  return line({{"type", "message_update"}, {"assistantMessageEvent", {{"type", "text_delta"}, {"delta", delta}}}});
}
std::string ThinkingDelta(const std::string& delta) {
  return line(
      {{"type", "message_update"}, {"assistantMessageEvent", {{"type", "thinking_delta"}, {"delta", delta}}}});
}
std::string MessageEnd(const std::string& stop_reason, const std::string& error_message) {
  return line({{"type", "message_end"},
               {"message", {{"role", "assistant"}, {"stopReason", stop_reason}, {"errorMessage", error_message}}}});
}
std::string AssistantEnd(const std::string& text, const std::string& stop_reason, const std::string& error_message) {
  base::Json content = base::Json::array();
  content.push_back({{"type", "text"}, {"text", text}});
  return line({{"type", "message_end"},
               {"message",
                {{"role", "assistant"},
                 {"stopReason", stop_reason},
                 {"errorMessage", error_message},
                 {"content", content}}}});
}
std::string ToolStart(const std::string& tool_name) {
  return line({{"type", "tool_execution_start"}, {"toolName", tool_name}});
}
std::string ToolEnd() { return line({{"type", "tool_execution_end"}}); }
std::string AgentEnd() { return line({{"type", "agent_end"}}); }

// ---- scripted agent -------------------------------------------------------------

ScriptedSession::ScriptedSession(std::string cwd, std::string session_path, CommandScript script,
                                 std::function<void()> on_command)
    : cwd_(std::move(cwd)),
      sessionPath_(std::move(session_path)),
      script_(std::move(script)),
      onCommand_(std::move(on_command)),
      events_(std::make_shared<hostclient::EventQueue>(256)) {}

base::Error ScriptedSession::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  events_->Close();
  return base::Error();
}

base::Result<hostclient::Response> ScriptedSession::Send(const base::Ctx&, hostclient::Command cmd) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    commands_.push_back(cmd);
  }
  if (onCommand_) onCommand_();
  bool closed, crashed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed = closed_;
    crashed = crashed_;
  }
  if (closed) {
    return hostclient::MakeFailure("client_closed", "turn", "user_action", "hostclient/local: session is closed");
  }
  if (crashed) {
    return hostclient::MakeFailure("process_exited", "turn", "restart_session",
                                   "hostclient/local: subprocess exited before response (id=" + cmd.ID +
                                       ", type=" + cmd.Type + "): ");
  }
  base::Result<hostclient::Response> r = script_ ? script_(*this, cmd) : OkResponse(cmd);
  // The response follows every event the script emitted before returning,
  // and precedes those it left for after the response.
  if (r.ok()) r->AgentEndsBefore = agentEnds();
  std::vector<std::string> after;
  {
    std::lock_guard<std::mutex> lock(mu_);
    after.swap(afterResponse_);
  }
  for (const auto& line : after) Emit(line);
  return r;
}

void ScriptedSession::EmitAfterResponse(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  afterResponse_.push_back(line);
}

uint64_t ScriptedSession::agentEnds() const {
  std::lock_guard<std::mutex> lock(mu_);
  return agentEnds_;
}

base::Error ScriptedSession::SendNoReply(const base::Ctx&, hostclient::Command cmd) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    commands_.push_back(std::move(cmd));
  }
  if (onCommand_) onCommand_();
  return base::Error();
}

void ScriptedSession::Emit(const std::string& line) {
  hostclient::AgentEvent ev = EventFromLine(line);
  if (ev.Type == "agent_end") {
    std::lock_guard<std::mutex> lock(mu_);
    agentEnds_++;
  }
  (void)events_->Put(base::Background(), std::move(ev));
}

void ScriptedSession::Crash() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    crashed_ = true;
  }
  events_->Close();
}

std::vector<hostclient::Command> ScriptedSession::Commands() const {
  std::lock_guard<std::mutex> lock(mu_);
  return commands_;
}

bool ScriptedSession::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

hostclient::Response OkResponse(const hostclient::Command& cmd, base::Json data) {
  hostclient::Response r;
  r.ID = cmd.ID;
  r.Command = cmd.Type;
  r.Success = true;
  r.Data = std::move(data);
  return r;
}

ScriptedClient::ScriptedClient(CommandScript script) : script_(std::move(script)) {}

void ScriptedClient::SetScript(CommandScript script) {
  std::lock_guard<std::mutex> lock(mu_);
  script_ = std::move(script);
}

base::Result<hostclient::HostSessionPtr> ScriptedClient::OpenSession(const base::Ctx&, const std::string& cwd,
                                                                     const std::string& session_path) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string path = session_path.empty() ? "/sessions/s" + std::to_string(++opened_) + ".jsonl" : session_path;
  // The script is looked up per command, so SetScript affects open sessions too.
  CommandScript script = [this](ScriptedSession& s, const hostclient::Command& cmd) {
    CommandScript current;
    {
      std::lock_guard<std::mutex> l(mu_);
      current = script_;
    }
    if (!current) return base::Result<hostclient::Response>(OkResponse(cmd));
    return current(s, cmd);
  };
  auto s = std::make_shared<ScriptedSession>(cwd, path, std::move(script), [this] { noteCommand(); });
  sessions_.push_back(s);
  return hostclient::HostSessionPtr(s);
}

std::vector<std::shared_ptr<ScriptedSession>> ScriptedClient::Sessions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sessions_;
}

std::vector<hostclient::Command> ScriptedClient::AllCommands() const {
  std::vector<hostclient::Command> all;
  for (const auto& s : Sessions()) {
    auto cmds = s->Commands();
    all.insert(all.end(), cmds.begin(), cmds.end());
  }
  return all;
}

void ScriptedClient::noteCommand() {
  { std::lock_guard<std::mutex> lock(mu_); }
  cv_.notify_all();
}

bool ScriptedClient::WaitForCommands(size_t n, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    size_t total = 0;
    for (const auto& s : sessions_) total += s->Commands().size();
    if (total >= n) return true;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      total = 0;
      for (const auto& s : sessions_) total += s->Commands().size();
      return total >= n;
    }
  }
}

}  // namespace parleyd::fakes
