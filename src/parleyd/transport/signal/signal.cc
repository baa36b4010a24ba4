#include "parleyd/transport/signal/signal.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <charconv>
#include <tuple>

#include "base/file.h"
#include "base/path.h"
#include "base/text.h"
#include "parleyd/transport/inbox/inbox.h"
#include "parleyd/transport/signal/rpc.h"

namespace parleyd::signalcli {

namespace {

using base::Error;
using base::OJson;

constexpr auto kRPCTimeout = std::chrono::seconds(30);
constexpr auto kReconnectInitial = std::chrono::seconds(1);
constexpr auto kReconnectMax = std::chrono::seconds(30);

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool parseDecimal(const std::string& s, int64_t* out) {
  if (s.empty()) return false;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  if (*first == '+') first++;
  if (first == last || (*first == '-' && first != s.data())) return false;
  auto [p, ec] = std::from_chars(first, last, *out);
  return ec == std::errc() && p == last;
}

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

void putTarget(OJson& p, const target& t) {
  if (!t.recipient.empty()) p["recipient"] = OJson::array({t.recipient});
  if (!t.groupId.empty()) p["groupId"] = t.groupId;
}

std::string extOf(const std::string& path) {
  std::string base = base::BaseName(path);
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? "" : base.substr(dot);
}

// Stores the message's attachments that signal-cli has written into its
// attachment directory as inbox files; unusable ones are skipped.
std::vector<transport::Attachment> collectAttachments(const Options& opts, const std::string& message_id,
                                                      const dataMessage& dm) {
  std::vector<transport::Attachment> out;
  if (opts.InboxDir.empty() || opts.AttachmentsDir.empty()) return out;
  for (size_t j = 0; j < dm.attachments.size(); j++) {
    const attachmentMeta& a = dm.attachments[j];
    if (!safeAttachmentID(a.id)) continue;
    const std::string path = base::Join(opts.AttachmentsDir, a.id);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxAttachmentBytes) continue;
    auto data = base::ReadFile(path);
    if (!data.ok() || static_cast<int64_t>(data->size()) > kMaxAttachmentBytes) continue;
    std::string name = inbox::SanitizeForFilename(message_id) + "-" + std::to_string(j) + "-" +
                       inbox::SanitizeForFilename(base::BaseName(a.filename.empty() ? a.id : a.filename));
    auto stored = inbox::Persist(opts.InboxDir, name, *data);
    if (!stored.ok()) continue;
    transport::Attachment att;
    att.Kind = a.contentType.rfind("image/", 0) == 0 ? transport::kAttachmentImage : transport::kAttachmentFile;
    att.Name = base::BaseName(*stored);
    att.MimeType = a.contentType;
    att.URL = *stored;
    out.push_back(std::move(att));
  }
  return out;
}

}  // namespace

// ---- pure helpers -------------------------------------------------------------------

base::Result<target> resolveTarget(const std::string& chat_id) {
  if (chat_id.empty()) return Error::New("chatID required");
  if (chat_id.rfind("group:", 0) == 0) {
    std::string id = chat_id.substr(6);
    if (id.empty()) return Error::New("empty group id");
    return target{"", id};
  }
  return target{chat_id, ""};
}

std::string flattenOutbound(const transport::OutboundMessage& msg) {
  if (!msg.Text.empty()) return msg.Text;
  std::string out;
  bool first = true;
  for (const auto& b : msg.Blocks) {
    if (b.Text.empty()) continue;
    if (!first) out += "\n";
    out += b.Text;
    first = false;
  }
  return out;
}

std::string renderButtonsFallback(const std::string& text, const std::vector<std::vector<transport::Button>>& rows) {
  std::vector<std::string> lines;
  int n = 0;
  for (const auto& row : rows) {
    for (const auto& b : row) {
      std::string line = std::to_string(++n) + ". " + b.Text;
      if (!b.Value.empty() && b.Value != b.Text) line += " [" + b.Value + "]";
      lines.push_back(std::move(line));
    }
  }
  if (lines.empty()) return text;
  std::string out = text.empty() ? "" : text + "\n\n";
  for (size_t i = 0; i < lines.size(); i++) out += (i ? "\n" : "") + lines[i];
  return out;
}

std::optional<transport::InboundMessage> normalizeEnvelope(const envelope& env) {
  if (env.hasSync || env.hasReceipt || env.hasTyping || !env.data) return std::nullopt;
  const std::string sender = env.sourceNumber.empty() ? env.sourceUuid : env.sourceNumber;
  if (sender.empty()) return std::nullopt;
  const dataMessage& dm = *env.data;
  transport::InboundMessage m;
  m.Platform = "signal";
  m.ChatID = dm.groupId.empty() ? sender : "group:" + dm.groupId;
  m.UserID = sender;
  m.MessageID = std::to_string(env.timestamp != 0 ? env.timestamp : dm.timestamp);
  if (dm.quoteId != 0) m.ReplyToID = std::to_string(dm.quoteId);
  m.Text = dm.message;
  m.ReceivedAt = std::chrono::system_clock::now();
  m.Raw = env.raw;
  return m;
}

bool safeAttachmentID(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// ---- the transport ----------------------------------------------------------------

base::Result<std::shared_ptr<Transport>> Transport::New(Options opts) {
  if (opts.Endpoint.empty() && !opts.Managed) return Error::New("signal: Options.Endpoint is required");
  if (!opts.Endpoint.empty() && opts.Managed) {
    return Error::New("signal: Options.Endpoint must be empty in managed mode");
  }
  if (opts.Account.empty()) return Error::New("signal: Options.Account is required");
  if (opts.Managed && opts.AttachmentsDir.empty()) {
    opts.AttachmentsDir = defaultAttachmentsDir(opts.Managed->CLI.ConfigDir);
  }
  return std::shared_ptr<Transport>(new Transport(std::move(opts)));
}

Transport::Transport(Options opts)
    : opts_(std::move(opts)),
      allowed_([this] {
        std::set<std::string> s;
        for (const auto& n : opts_.AllowedNumbers) {
          if (!n.empty()) s.insert(n);
        }
        return s;
      }()),
      rpc_http_(httpx::ClientOptions{.timeout = kRPCTimeout}),
      events_http_(httpx::ClientOptions{.timeout = std::chrono::milliseconds(0), .max_idle = 1}),
      base_url_(trimSlashes(opts_.Endpoint)) {}

Transport::~Transport() { (void)Stop(); }

std::string Transport::baseURL() const {
  std::shared_lock<std::shared_mutex> lock(url_mu_);
  return base_url_;
}

void Transport::setBaseURL(std::string url) {
  std::unique_lock<std::shared_mutex> lock(url_mu_);
  base_url_ = trimSlashes(std::move(url));
}

transport::Capabilities Transport::Capabilities() const {
  transport::Capabilities c;
  c.SupportsMessageEdit = false;
  c.SupportsCards = false;
  c.SupportsButtons = false;
  c.SupportsFileUpload = true;
  c.SupportsThreads = true;
  c.SupportsReactions = true;
  c.MaxMessageLength = 0;
  c.DeferUntilTurnEnd = false;
  return c;
}

base::Result<base::Json> Transport::call(const base::Ctx& ctx, const std::string& label, const std::string& method,
                                         const OJson& params) {
  return rpcCall(rpc_http_, ctx, baseURL(), ids_, label, method, params);
}

base::Result<std::string> Transport::SendMessage(const base::Ctx& ctx, const std::string& chat_id,
                                                 const transport::OutboundMessage& msg) {
  auto t = resolveTarget(chat_id);
  if (!t.ok()) return Error::Wrap("signal send", t.error());
  std::string text = renderButtonsFallback(flattenOutbound(msg), msg.Buttons);
  if (text.empty()) return Error::New("signal send: empty outbound message");
  OJson p;
  p["account"] = opts_.Account;
  putTarget(p, *t);
  p["message"] = text;
  if (!msg.ReplyToID.empty()) {
    int64_t ts = 0;
    if (!parseDecimal(msg.ReplyToID, &ts)) {
      return Error::New("signal send: invalid reply-to id " + base::Quote(msg.ReplyToID));
    }
    if (t->groupId.empty() && ts != 0) {
      p["quoteTimestamp"] = ts;
      p["quoteAuthor"] = chat_id;
    }
  }
  auto result = call(ctx, "send", "send", p);
  if (!result.ok()) return result.error();
  return sendResultID(*result, "send");
}

base::Error Transport::EditMessage(const base::Ctx&, const std::string&, const std::string&,
                                   const transport::OutboundMessage&) {
  return Error::New("signal: edit not supported");
}

// signal-cli offers "remoteDelete" for one's own messages, but the core never
// deletes; this build does not either.
base::Error Transport::DeleteMessage(const base::Ctx&, const std::string&, const std::string&) {
  return Error::New("signal: delete not supported");
}

base::Error Transport::EndStream(const base::Ctx&, const std::string&, const std::string&) { return Error(); }

base::Error Transport::ShowTyping(const base::Ctx& ctx, const std::string& chat_id) {
  auto t = resolveTarget(chat_id);
  if (!t.ok()) return Error::Wrap("signal typing", t.error());
  OJson p;
  p["account"] = opts_.Account;
  putTarget(p, *t);
  auto r = call(ctx, "typing", "sendTyping", p);
  return r.ok() ? Error() : r.error();
}

base::Error Transport::react(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                             const std::string& emoji, bool remove) {
  auto t = resolveTarget(chat_id);
  if (!t.ok()) return Error::Wrap("signal reaction", t.error());
  int64_t ts = 0;
  if (!parseDecimal(message_id, &ts)) {
    return Error::New("signal reaction: invalid message id " + base::Quote(message_id));
  }
  OJson p;
  p["account"] = opts_.Account;
  putTarget(p, *t);
  // signal-cli names the emoji parameter "emoji", as its --emoji option.
  p["emoji"] = emoji;
  if (t->groupId.empty()) p["targetAuthor"] = chat_id;
  p["targetTimestamp"] = ts;
  if (remove) p["remove"] = true;
  auto r = call(ctx, "reaction", "sendReaction", p);
  return r.ok() ? Error() : r.error();
}

base::Error Transport::AddReaction(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                                   const std::string& emoji) {
  return react(ctx, chat_id, message_id, emoji, false);
}

base::Error Transport::RemoveReaction(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                                      const std::string& emoji) {
  return react(ctx, chat_id, message_id, emoji, true);
}

base::Result<std::string> Transport::SendAttachment(const base::Ctx& ctx, const std::string& chat_id,
                                                    const transport::OutboundAttachment& att) {
  auto t = resolveTarget(chat_id);
  if (!t.ok()) return Error::Wrap("signal attachment", t.error());
  if (att.Path.empty()) return Error::New("signal attachment: path required");
  struct stat st;
  if (::stat(att.Path.c_str(), &st) != 0) {
    return Error::Wrap("signal attachment", base::SysError("stat " + att.Path, errno));
  }
  if (st.st_size > kMaxAttachmentBytes) {
    return Error::New("signal attachment: file exceeds " + std::to_string(kMaxAttachmentBytes) + "-byte cap (" +
                      std::to_string(st.st_size) + ")");
  }
  auto data = base::ReadFile(att.Path);
  if (!data.ok()) return Error::Wrap("signal attachment", data.error());
  if (static_cast<int64_t>(data->size()) > kMaxAttachmentBytes) {  // grew since the stat
    return Error::New("signal attachment: file exceeds " + std::to_string(kMaxAttachmentBytes) + "-byte cap (" +
                      std::to_string(data->size()) + ")");
  }
  OJson p;
  p["account"] = opts_.Account;
  putTarget(p, *t);
  if (!att.Caption.empty()) p["message"] = att.Caption;
  p["attachments"] = OJson::array({"data:" + inbox::MimeFromExt(extOf(att.Path)) + ";base64," + base64(*data)});
  auto result = call(ctx, "attachment", "send", p);
  if (!result.ok()) return result.error();
  return sendResultID(*result, "attachment");
}

// ---- inbound ------------------------------------------------------------------------

base::Error Transport::Start(const base::Ctx& parent, transport::MessageHandler* handler) {
  base::Ctx ctx;
  base::CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return Error::New("signal: Start called after Stop");
    std::tie(ctx, cancel) = base::WithCancel(parent);
    cancel_ = cancel;
  }
  std::shared_ptr<Daemon> daemon;
  if (opts_.Managed) {
    const CLIOptions& cli = opts_.Managed->CLI;
    auto d = StartDaemon(ctx, cli.Path, cli.ConfigDir, cli.ProxyURL, opts_.Account, opts_.ReadyTimeout,
                         opts_.Managed->Log);
    if (!d.ok()) {
      cancel();
      return d.error();
    }
    daemon = *d;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) {
        cancel();
        daemon->Stop();
        return Error::New("signal: Start called after Stop");
      }
      daemon_ = daemon;
    }
    setBaseURL(daemon->Endpoint());
  }
  // Whatever ends the loop, the daemon is forgotten and stopped.
  struct Cleanup {
    Transport* t;
    std::shared_ptr<Daemon> d;
    base::CancelFunc cancel;
    ~Cleanup() {
      cancel();
      if (!d) return;
      {
        std::lock_guard<std::mutex> lock(t->mu_);
        if (t->daemon_ == d) t->daemon_.reset();
      }
      d->Stop();
    }
  } cleanup{this, daemon, cancel};

  const auto initial = opts_.ReconnectInitial.count() > 0 ? opts_.ReconnectInitial
                                                           : std::chrono::milliseconds(kReconnectInitial);
  const auto most = opts_.ReconnectMax.count() > 0 ? opts_.ReconnectMax : std::chrono::milliseconds(kReconnectMax);
  auto delay = initial;
  while (!ctx->Done()) {
    bool connected = false;
    (void)consumeEvents(ctx, handler, &connected);  // stream errors are not reported
    if (ctx->Done()) return parent->Done() ? parent->Err() : ctx->Err();
    if (connected) delay = initial;
    auto [wait, stop_wait] = base::WithTimeout(ctx, delay);
    base::Subscription on_exit;
    if (daemon) on_exit = daemon->Done()->OnCancel(stop_wait);
    wait->Wait();
    stop_wait();
    if (daemon && daemon->Done()->Done()) {
      return Error::New("signal: signal-cli daemon exited: " + daemon->Err().value_or("<nil>"));
    }
    if (ctx->Done()) break;
    delay = std::min(delay * 2, most);
  }
  return ctx->Err();
}

base::Error Transport::Stop() {
  std::shared_ptr<Daemon> daemon;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return Error();
    stopped_ = true;
    if (cancel_) cancel_();
    daemon = std::move(daemon_);
  }
  if (daemon) daemon->Stop();
  return Error();
}

base::Error Transport::consumeEvents(const base::Ctx& ctx, transport::MessageHandler* handler, bool* connected) {
  *connected = false;
  int status = 0;
  EventStreamDecoder decoder([&](const std::string& data) {
    dispatchFrame(ctx, data, handler);
    return Error();
  });
  Error read_err;
  httpx::Request req;
  req.url = baseURL() + "/api/v1/events";
  req.headers = {{"Accept", "text/event-stream"}};
  req.on_head = [&](const httpx::ResponseHead& head) { status = head.status; };
  req.on_body = [&](std::string_view chunk) {
    if (status != 200) return true;
    read_err = decoder.Feed(chunk);
    return !read_err;
  };
  auto resp = events_http_.Do(ctx, req);
  if (status == 200) *connected = true;
  if (!resp.ok() && !*connected) return Error::Wrap("signal events", resp.error());
  if (resp.ok() && resp->status != 200) {
    return Error::New("signal events: unexpected status " + std::to_string(resp->status));
  }
  if (!read_err) read_err = decoder.Finish();
  if (read_err) return Error::Wrap("signal events", read_err);
  if (!resp.ok()) return Error::Wrap("signal events", resp.error());
  return Error::New("signal events: stream closed");
}

void Transport::dispatchFrame(const base::Ctx& ctx, const std::string& data, transport::MessageHandler* handler) {
  auto frame = DecodeEventFrame(data);
  if (!frame.ok() || !frame->has_value()) return;  // malformed or not a message: dropped
  const envelope& env = **frame;
  auto msg = normalizeEnvelope(env);
  if (!msg) return;
  // The account's own number is the owner (Note to Self); a stranger in a
  // direct chat is offered pairing, in a group refused.
  pairing::Facts f;
  f.owner = msg->UserID == opts_.Account;
  f.allow_all = opts_.AllowAll;
  f.direct = msg->ChatID.rfind("group:", 0) != 0;
  f.users_restricted = !allowed_.empty();
  f.user_listed = allowed_.count(msg->UserID) > 0;
  const std::string sender = msg->UserID;
  if (!pairing::Admit(opts_.Pairing, {"signal", msg->UserID, msg->ChatID}, f, [&](const std::string& text) {
        transport::OutboundMessage reply;
        reply.Text = text;
        return SendMessage(ctx, sender, reply).error();
      })) {
    return;
  }
  msg->Attachments = collectAttachments(opts_, msg->MessageID, *env.data);
  if (msg->Text.empty() && msg->Attachments.empty()) return;
  (void)handler->HandleInbound(ctx, std::move(*msg));
}

}  // namespace parleyd::signalcli
