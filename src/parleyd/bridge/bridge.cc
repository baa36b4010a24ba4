#include "parleyd/bridge/bridge.h"

#include <thread>

#include "base/text.h"
#include "parleyd/command/command.h"
#include "parleyd/hostclient/messages.h"

namespace parleyd::bridge {
namespace {

std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

struct Bridge::deferredState {
  base::Clock::time_point promptAt;
  int toolCount = 0;
  std::string lastAssistantText;
  std::string lastErrorText;
  std::mutex mu;
  bool finalSent = false;  // guarded by mu
};

base::Error eventStreamClosedFailure(const base::Error& cause) {
  return hostclient::MakeFailure("process_exited", "turn", "restart_session",
                                 "bridge: agent event stream closed before agent_end", cause);
}

Bridge::Bridge(transport::TransportPtr tr, std::string chat_id, std::shared_ptr<base::TimeSource> clock)
    : tr_(std::move(tr)), chatID_(std::move(chat_id)), clock_(clock ? std::move(clock) : base::RealTime()) {
  caps_ = tr_->Capabilities();
  if (caps_.DeferUntilTurnEnd) {
    deferred_ = std::make_unique<deferredState>();
    deferred_->promptAt = clock_->Now();
  }
  if (caps_.SupportsReactions) reactor_ = dynamic_cast<transport::Reactor*>(tr_.get());
}

Bridge::~Bridge() = default;

void Bridge::SetStopButton(transport::Button b) {
  if (caps_.SupportsButtons && caps_.SupportsMessageEdit && !caps_.DeferUntilTurnEnd) stopButton_ = std::move(b);
}

std::unique_ptr<Bridge> New(transport::TransportPtr tr, std::string chat_id, std::shared_ptr<base::TimeSource> clock) {
  return std::make_unique<Bridge>(std::move(tr), std::move(chat_id), std::move(clock));
}

// ---- sending ----------------------------------------------------------------

transport::OutboundMessage Bridge::outbound(std::string text, bool streaming, bool anchored) {
  transport::OutboundMessage m;
  m.Text = std::move(text);
  m.Streaming = streaming;
  if (anchored && caps_.SupportsThreads && !inboundRef_.empty() && !replyAnchored_) {
    m.ReplyToID = inboundRef_;
    replyAnchored_ = true;  // used even if the send fails
  }
  return m;
}

// Every new message the bridge sends is anchored.
base::Result<std::string> Bridge::send(const base::Ctx& ctx, std::string text, bool streaming) {
  return tr_->SendMessage(ctx, chatID_, outbound(std::move(text), streaming, true));
}

// Largest cut at or before MaxMessageLength that does not split a character;
// when even the first character is longer than the limit, that character
// (so every cut makes progress).
size_t Bridge::cutPoint(const std::string& s) const {
  size_t limit = static_cast<size_t>(caps_.MaxMessageLength);
  if (limit >= s.size()) return s.size();
  size_t cut = base::Utf8CutPoint(s, limit);
  if (cut == 0) {
    size_t len = 1;
    base::DecodeRune(s, 0, &len);
    cut = len;
  }
  return cut;
}

// Sends a whole message that is not streamed; on a platform with a length
// limit a longer text goes out as consecutive pieces cut at characters.
base::Error Bridge::sendPieces(const base::Ctx& ctx, const std::string& text) {
  if (caps_.MaxMessageLength <= 0 || text.size() <= static_cast<size_t>(caps_.MaxMessageLength)) {
    return send(ctx, text, false).error();
  }
  std::string rest = text;
  while (!rest.empty()) {
    size_t cut = cutPoint(rest);
    if (auto err = send(ctx, rest.substr(0, cut), false).error()) return err;
    rest.erase(0, cut);
  }
  return base::Error();
}

void Bridge::noteOutput() {
  anyOutputSent_ = true;
  pendingErrors_.clear();
}

void Bridge::setStatusReaction(const base::Ctx& ctx, const std::string& emoji) {
  if (!reactor_ || inboundRef_.empty()) return;
  if (emoji == statusReaction_) return;
  if (!statusReaction_.empty()) {
    (void)reactor_->RemoveReaction(ctx, chatID_, inboundRef_, statusReaction_);
    statusReaction_.clear();
  }
  if (!reactor_->AddReaction(ctx, chatID_, inboundRef_, emoji)) statusReaction_ = emoji;
}

// ---- Run ----------------------------------------------------------------------

base::Error Bridge::Run(const base::Ctx& ctx, const std::shared_ptr<hostclient::EventQueue>& events) {
  setStatusReaction(ctx, kReactionWorking);
  base::Error err = deferred_ ? deferredLoop(ctx, events) : streamLoop(ctx, events);
  bool pending;
  {
    std::lock_guard<std::mutex> lock(permMu_);
    pending = perm_.has_value();
  }
  if (pending) resolvePermission(ctx, -1, false);
  if (ctx->Done()) dropStopButton();
  auto [rctx, cancel] = base::WithTimeout(base::Background(), kFinalReactionTimeout);
  setStatusReaction(rctx, err ? kReactionFailed : kReactionDone);
  cancel();
  return err;
}

// ---- streaming mode -------------------------------------------------------------

base::Error Bridge::streamLoop(const base::Ctx& ctx, const std::shared_ptr<hostclient::EventQueue>& events) {
  base::Error first;
  for (;;) {
    if (ctx->Done()) return ctx->Err();
    auto ev = nextEvent(ctx, events);
    if (!ev.ok()) {
      if (!ev.error().Is(base::QueueClosed())) return ev.error();
      base::Error ferr = flushAll(ctx);
      return eventStreamClosedFailure(first ? first : ferr);
    }
    hostclient::DecodedEvent d = hostclient::DecodeEvent(*ev);
    if (d.Kind == hostclient::EventKind::kAgentEnd) agentEnded_ = true;
    base::Error err = handleStream(ctx, d);
    if (err && !first) first = err;
    if (d.Kind == hostclient::EventKind::kAgentEnd) return first;
  }
}

base::Error Bridge::handleStream(const base::Ctx& ctx, const hostclient::DecodedEvent& ev) {
  using hostclient::EventKind;
  switch (ev.Kind) {
    case EventKind::kTextDelta:
      return appendText(ctx, ev.Delta);
    case EventKind::kThinkingDelta:
      return appendThinking(ctx, ev.Delta);
    case EventKind::kMessageEnd:
      if (ev.End.StopReason == "error") pendingErrors_.push_back(hostclient::MessageEndErrorText(ev.End));
      return flushAll(ctx);
    case EventKind::kToolStart:
      if (auto err = flushAll(ctx)) return err;
      return sendToolSummary(ctx, ev.ToolName);
    case EventKind::kToolEnd:
    case EventKind::kAgentEnd:
      return flushAll(ctx);
    case EventKind::kError: {
      std::string text = ev.ErrorText;
      if (text.empty()) {
        std::string line = ev.RawLine;
        if (line.size() > kRawErrorLimit) line = line.substr(0, base::Utf8CutPoint(line, kRawErrorLimit)) + "…";
        text = "(agent error) " + line;
      }
      pendingErrors_.push_back(std::move(text));
      return base::Error();
    }
    case EventKind::kSessionPathChanged:
      handlePathChange(ev.Path);
      return base::Error();
    case EventKind::kHostRequest:
      answerHostRequest(ctx, ev.Request);
      return base::Error();
    case EventKind::kMessageUpdate:
    case EventKind::kOther:
      return base::Error();
  }
  return base::Error();
}

base::Error Bridge::appendText(const base::Ctx& ctx, const std::string& delta) {
  if (!thinkingBuf_.empty()) {
    if (auto err = flushThinking(ctx)) return err;
  }
  buf_ += delta;
  return caps_.SupportsMessageEdit ? tryEdit(ctx, false, false) : cutChunks(ctx);
}

base::Error Bridge::appendThinking(const base::Ctx& ctx, const std::string& delta) {
  if (!buf_.empty()) {
    if (auto err = flushText(ctx)) return err;
  }
  thinkingBuf_ += delta;
  return base::Error();
}

base::Error Bridge::tryEdit(const base::Ctx& ctx, bool forced, bool final) {
  for (;;) {
    if (!forced && lastEdit_ && clock_->Now() - *lastEdit_ < kEditInterval) return base::Error();
    if (buf_.empty()) return base::Error();
    if (caps_.MaxMessageLength <= 0 || buf_.size() <= static_cast<size_t>(caps_.MaxMessageLength)) {
      return commit(ctx, buf_, final);
    }
    size_t cut = cutPoint(buf_);
    if (auto err = commit(ctx, buf_.substr(0, cut), true)) return err;
    // The committed part stays as it is; the rest opens a new message.
    editMessageID_.clear();
    buf_.erase(0, cut);
    forced = true;
  }
}

base::Error Bridge::commit(const base::Ctx& ctx, const std::string& text, bool final) {
  const bool button = stopButton_.has_value() && !final;
  if (!editMessageID_.empty()) {
    // The message already shows it.
    if (text == shownText_ && button == buttonShown_) return base::Error();
    transport::OutboundMessage m;
    m.Text = text;
    m.Streaming = true;
    if (button) m.Buttons = {std::vector<transport::Button>{*stopButton_}};
    if (auto err = tr_->EditMessage(ctx, chatID_, editMessageID_, m)) return err;
  } else {
    if (ctx->Done()) return ctx->Err();
    transport::OutboundMessage m = outbound(text, true, true);
    if (button) m.Buttons = {std::vector<transport::Button>{*stopButton_}};
    // A send that has begun is not cut off by a stop: the message may already
    // exist on the platform, and only its ID lets the bridge take the stop
    // button off it again.
    auto [sctx, cancel] = base::WithTimeout(base::Background(), kFinalReactionTimeout);
    auto id = tr_->SendMessage(sctx, chatID_, m);
    cancel();
    if (!id.ok()) return id.error();
    editMessageID_ = *id;
  }
  buttonShown_ = button;
  shownText_ = text;
  noteOutput();
  lastEdit_ = clock_->Now();
  return base::Error();
}

void Bridge::dropStopButton() {
  if (editMessageID_.empty() || !buttonShown_) return;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kFinalReactionTimeout);
  transport::OutboundMessage m;
  m.Text = shownText_;
  m.Streaming = true;
  if (!tr_->EditMessage(ctx, chatID_, editMessageID_, m)) buttonShown_ = false;
  (void)tr_->EndStream(ctx, chatID_, editMessageID_);
  cancel();
}

base::Error Bridge::cutChunks(const base::Ctx& ctx) {
  if (caps_.MaxMessageLength <= 0) return base::Error();
  const size_t max = static_cast<size_t>(caps_.MaxMessageLength);
  while (buf_.size() >= max) {
    size_t lf = std::string_view(buf_).substr(0, max).rfind('\n');
    size_t cut = (lf == std::string::npos || lf == 0) ? cutPoint(buf_) : lf + 1;
    std::string chunk = buf_.substr(0, cut);
    while (!chunk.empty() && chunk.back() == '\n') chunk.pop_back();
    if (!chunk.empty()) {
      if (auto err = send(ctx, chunk, false).error()) return err;
      noteOutput();
    }
    buf_.erase(0, cut);
  }
  return base::Error();
}

base::Error Bridge::flushAll(const base::Ctx& ctx) {
  if (auto err = flushThinking(ctx)) return err;
  return flushText(ctx);
}

base::Error Bridge::flushThinking(const base::Ctx& ctx) {
  std::string text(base::TrimSpace(thinkingBuf_));
  thinkingBuf_.clear();
  if (text.empty()) return base::Error();
  return sendPieces(ctx, "思考：\n" + text);
}

base::Error Bridge::flushText(const base::Ctx& ctx) {
  if (caps_.SupportsMessageEdit) {
    if (auto err = tryEdit(ctx, true, true)) return err;
    if (!editMessageID_.empty()) {
      if (auto err = tr_->EndStream(ctx, chatID_, editMessageID_)) return err;
    }
    editMessageID_.clear();
    buf_.clear();
    lastEdit_.reset();
    return flushPendingErrors(ctx);
  }
  if (buf_.empty()) return flushPendingErrors(ctx);
  std::string text = std::move(buf_);
  buf_.clear();
  // Longer than the limit only when a cut failed to send: in pieces.
  if (auto err = sendPieces(ctx, text)) return err;
  noteOutput();
  return base::Error();
}

base::Error Bridge::flushPendingErrors(const base::Ctx& ctx) {
  if (anyOutputSent_ || pendingErrors_.empty()) {
    pendingErrors_.clear();
    return base::Error();
  }
  std::string text = join(pendingErrors_, "\n");
  pendingErrors_.clear();
  return sendPieces(ctx, text);
}

base::Error Bridge::sendToolSummary(const base::Ctx& ctx, const std::string& tool_name) {
  std::string name(base::TrimSpace(tool_name));
  if (name.empty()) name = "unknown";
  if (auto err = sendPieces(ctx, "调用工具：`" + name + "`")) return err;
  noteOutput();
  return base::Error();
}

void Bridge::handlePathChange(const std::string& to) {
  if (!to.empty() && pathChange_) pathChange_(to);
}

// ---- deferred mode ----------------------------------------------------------------

base::Error Bridge::deferredLoop(const base::Ctx& ctx, const std::shared_ptr<hostclient::EventQueue>& events) {
  auto [hctx, hcancel] = base::WithCancel(ctx);
  std::thread heartbeat([this, hctx = hctx] {
    for (;;) {
      (void)tr_->ShowTyping(hctx, chatID_);
      if (clock_->Sleep(hctx, kTypingInterval)) return;
    }
  });
  struct stopper {
    base::CancelFunc cancel;
    std::thread& t;
    ~stopper() {
      cancel();
      t.join();
    }
  } stop{hcancel, heartbeat};

  for (;;) {
    if (ctx->Done()) {
      if (auto err = sendDigest(ctx, true)) return err;
      return ctx->Err();
    }
    auto ev = nextEvent(ctx, events);
    if (!ev.ok()) {
      if (!ev.error().Is(base::QueueClosed())) {
        if (auto err = sendDigest(ctx, true)) return err;
        return ev.error();
      }
      return eventStreamClosedFailure(sendDigest(ctx, false));
    }
    hostclient::DecodedEvent d = hostclient::DecodeEvent(*ev);
    if (d.Kind == hostclient::EventKind::kAgentEnd) {
      agentEnded_ = true;
      return sendDigest(ctx, true);
    }
    handleDeferred(ctx, d);
  }
}

void Bridge::handleDeferred(const base::Ctx& ctx, const hostclient::DecodedEvent& ev) {
  using hostclient::EventKind;
  switch (ev.Kind) {
    case EventKind::kMessageEnd:
      if (ev.End.Role == "assistant" && !ev.End.Text.empty()) deferred_->lastAssistantText = ev.End.Text;
      if (ev.End.StopReason == "error") deferred_->lastErrorText = hostclient::MessageEndErrorText(ev.End);
      break;
    case EventKind::kError:
      if (!ev.ErrorText.empty()) deferred_->lastErrorText = ev.ErrorText;
      break;
    case EventKind::kToolStart:
      deferred_->toolCount++;
      break;
    case EventKind::kSessionPathChanged:
      handlePathChange(ev.Path);
      break;
    case EventKind::kHostRequest:
      answerHostRequest(ctx, ev.Request);
      break;
    default:
      break;
  }
}

base::Error Bridge::sendDigest(const base::Ctx& ctx, bool forced) {
  deferredState& d = *deferred_;
  if (!forced && d.lastAssistantText.empty() && d.lastErrorText.empty()) return base::Error();
  {
    std::lock_guard<std::mutex> lock(d.mu);
    if (d.finalSent) return base::Error();
    d.finalSent = true;
  }
  std::string text;
  if (!d.lastErrorText.empty()) {
    text = d.lastAssistantText.empty() ? "⚠️ " + d.lastErrorText
                                       : d.lastAssistantText + "\n\n⚠️ " + d.lastErrorText;
  } else {
    text = d.lastAssistantText.empty() ? "⚠️ 未返回文本内容" : d.lastAssistantText;
  }
  if (d.toolCount > 0) {
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now() - d.promptAt).count();
    int64_t secs = elapsed <= 0 ? 0 : (elapsed + 999'999'999) / 1'000'000'000;
    text = "调用了 " + std::to_string(d.toolCount) + " 次工具，耗时 " + std::to_string(secs) + " 秒。\n\n" + text;
  }
  return sendPieces(ctx, text);
}

// ---- host requests ------------------------------------------------------------------

void Bridge::answerHostRequest(const base::Ctx& ctx, const hostclient::HostRequest& req) {
  if (!responder_ || req.ID.empty()) return;
  hostclient::Command answer;
  if (req.Method == "request_permission") {
    askPermission(ctx, req);
    return;
  }
  if (req.Method == "send_attachment") {
    std::string kind = base::AsciiLower(req.Kind);
    if (kind != transport::kAttachmentImage && kind != transport::kAttachmentFile) {
      answer = hostclient::HostResponseFailure(req.ID, "bad_kind", "kind must be image|file, got " + base::Quote(req.Kind));
    } else if (req.Path.empty()) {
      answer = hostclient::HostResponseFailure(req.ID, "bad_path", "params.path is required");
    } else {
      transport::OutboundAttachment att{.Kind = kind, .Path = req.Path, .Caption = req.Caption};
      auto sent = tr_->SendAttachment(ctx, chatID_, att);
      if (!sent.ok()) {
        const std::string& text = sent.error().message();
        std::string code = text.find("quota") != std::string::npos           ? "quota_exhausted"
                           : text.find("not supported") != std::string::npos ? "unsupported_transport"
                                                                              : "transport_error";
        answer = hostclient::HostResponseFailure(req.ID, code, text);
      } else {
        noteOutput();
        answer = hostclient::HostResponseSuccess(req.ID, *sent);
      }
    }
  } else {
    answer = hostclient::HostResponseFailure(req.ID, "unknown_method", "unknown host_request method " + base::Quote(req.Method));
  }
  (void)responder_(ctx, std::move(answer));
}

// ---- permission requests ------------------------------------------------------------

void Bridge::askPermission(const base::Ctx& ctx, const hostclient::HostRequest& req) {
  bool busy;
  {
    std::lock_guard<std::mutex> lock(permMu_);
    busy = perm_.has_value();
  }
  if (busy || req.Options.empty()) {  // one question at a time
    (void)responder_(ctx, hostclient::PermissionCancelled(req.ID));
    return;
  }
  if (!deferred_) (void)flushAll(ctx);
  pendingPermission p;
  p.reqID = req.ID;
  p.options = req.Options;
  p.token = permToken_.empty() ? req.ID : permToken_ + "." + req.ID;
  std::string title(base::TrimSpace(req.Title));
  p.text = "智能体请求权限" + (title.empty() ? std::string() : "：" + title) + "\n";
  for (size_t i = 0; i < p.options.size(); i++) p.text += std::to_string(i + 1) + ". " + p.options[i].Name + "\n";
  p.text += "回复序号选择" + std::string(caps_.SupportsButtons ? "（或点按钮）" : "") + "，发送 /stop 取消。";
  transport::OutboundMessage m = outbound(p.text, false, true);
  if (caps_.SupportsButtons) {
    for (size_t i = 0; i < p.options.size(); i++) {
      m.Buttons.push_back({transport::Button{p.options[i].Name, std::string("/") + command::kPermitWord + " " +
                                                                    p.token + " " + std::to_string(i + 1)}});
    }
  }
  p.deadline = base::Clock::now() + permTimeout_;
  {
    // Open before the question goes out: whoever sees it may answer at once.
    std::lock_guard<std::mutex> lock(permMu_);
    perm_ = std::move(p);
  }
  auto sent = tr_->SendMessage(ctx, chatID_, m);
  std::lock_guard<std::mutex> lock(permMu_);
  if (!sent.ok()) {  // nobody can answer
    perm_.reset();
    (void)responder_(ctx, hostclient::PermissionCancelled(req.ID));
    return;
  }
  noteOutput();
  perm_->messageID = *sent;
}

bool Bridge::OfferReply(const std::string& text) {
  std::string t(base::TrimSpace(text));
  std::lock_guard<std::mutex> lock(permMu_);
  if (!perm_ || perm_->answer) return false;
  std::string number;
  if (auto args = command::PermitArgs(t)) {
    if (args->size() != 2 || (*args)[0] != perm_->token) return false;
    number = (*args)[1];
  } else {
    number = t;
  }
  if (number.empty() || number.size() > 4 ||
      number.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  int n = std::stoi(number);
  if (n < 1 || static_cast<size_t>(n) > perm_->options.size()) return false;
  perm_->answer = n - 1;
  permWaiter_.Wake();
  return true;
}

base::Result<hostclient::AgentEvent> Bridge::nextEvent(const base::Ctx& ctx,
                                                       const std::shared_ptr<hostclient::EventQueue>& events) {
  bool pending;
  {
    std::lock_guard<std::mutex> lock(permMu_);
    pending = perm_.has_value();
  }
  // Only this thread opens a request, so none can appear meanwhile.
  if (!pending) return events->Take(ctx);
  base::Subscription onEvent = events->Subscribe(permWaiter_.Waker());
  base::Subscription onCancel = ctx->OnCancel(permWaiter_.Waker());
  for (;;) {
    std::optional<int> choice;
    bool timedOut = false;
    base::Clock::time_point deadline;
    {
      std::lock_guard<std::mutex> lock(permMu_);
      if (!perm_) break;
      deadline = perm_->deadline;
      if (perm_->answer) {
        choice = perm_->answer;
      } else if (base::Clock::now() >= deadline) {
        timedOut = true;
      }
    }
    if (choice || timedOut) {
      resolvePermission(ctx, choice.value_or(-1), timedOut);
      continue;
    }
    if (ctx->Done()) return ctx->Err();
    if (auto ev = events->TryTake()) return std::move(*ev);
    if (events->closed()) return base::QueueClosed();
    permWaiter_.Wait(deadline);
  }
  return events->Take(ctx);
}

void Bridge::resolvePermission(const base::Ctx& ctx, int index, bool timed_out) {
  std::optional<pendingPermission> p;
  {
    std::lock_guard<std::mutex> lock(permMu_);
    p.swap(perm_);
  }
  if (!p) return;
  const bool chosen = index >= 0 && static_cast<size_t>(index) < p->options.size();
  if (responder_) {
    (void)responder_(ctx, chosen ? hostclient::PermissionSelected(p->reqID, p->options[index].ID)
                                 : hostclient::PermissionCancelled(p->reqID));
  }
  if (!caps_.SupportsMessageEdit || p->messageID.empty()) return;
  transport::OutboundMessage m;
  m.Text = p->text + "\n\n" +
           (chosen ? "已选择：" + p->options[index].Name : timed_out ? std::string("已超时，已取消。") : std::string("已取消。"));
  auto [ectx, cancel] = base::WithTimeout(base::Background(), kFinalReactionTimeout);
  (void)tr_->EditMessage(ectx, chatID_, p->messageID, m);
  cancel();
}

}  // namespace parleyd::bridge
