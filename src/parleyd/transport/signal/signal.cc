#include "parleyd/transport/signal/signal.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <charconv>
#include <condition_variable>
#include <thread>
#include <tuple>

#include "base/clock.h"
#include "base/file.h"
#include "base/line_reader.h"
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
constexpr auto kStreamIdle = std::chrono::seconds(90);

// signal-cli's answer when a request names an account it does not have.
bool unknownAccount(const rpcError& e) {
  return e.code == -32602 && e.message.find("account does not exist") != std::string::npos;
}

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

// Cancels a stream that has been silent for longer than the limit. Touch
// records a byte; Stop ends the watch and tells whether it fired.
class idleWatch {
 public:
  idleWatch(std::chrono::milliseconds limit, base::CancelFunc on_idle)
      : limit_(limit), on_idle_(std::move(on_idle)), last_(base::Clock::now()), thread_([this] { run(); }) {}
  ~idleWatch() { (void)Stop(); }
  void Touch() {
    std::lock_guard<std::mutex> lock(mu_);
    last_ = base::Clock::now();
  }
  bool Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!done_) {
      auto due = last_ + limit_;
      if (base::Clock::now() >= due) {
        fired_ = true;
        on_idle_();
        return;
      }
      cv_.wait_until(lock, due);
    }
  }
  const std::chrono::milliseconds limit_;
  base::CancelFunc on_idle_;
  std::mutex mu_;
  std::condition_variable cv_;
  base::Clock::time_point last_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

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

std::optional<transport::InboundMessage> normalizeEnvelope(const envelope& env, const std::string& account,
                                                           const dataMessage** dm_out) {
  if (env.hasReceipt || env.hasTyping) return std::nullopt;
  std::string sender;
  const dataMessage* dm = nullptr;
  std::string chat;
  if (env.hasSync) {
    // Only the owner's own note to self is a prompt: a transcript sent by the
    // account to the account, outside any group.
    if (!env.sent || account.empty() || env.data) return std::nullopt;
    const sentMessage& sm = *env.sent;
    if (sm.destinationNumber != account || !sm.data.groupId.empty()) return std::nullopt;
    if (!env.sourceNumber.empty() && env.sourceNumber != account) return std::nullopt;
    sender = account;
    chat = account;
    dm = &sm.data;
  } else {
    if (!env.data) return std::nullopt;
    sender = env.sourceNumber.empty() ? env.sourceUuid : env.sourceNumber;
    if (sender.empty()) return std::nullopt;
    dm = &*env.data;
    chat = dm->groupId.empty() ? sender : "group:" + dm->groupId;
  }
  transport::InboundMessage m;
  m.Platform = "signal";
  m.ChatID = chat;
  m.UserID = sender;
  m.MessageID = std::to_string(env.timestamp != 0 ? env.timestamp : dm->timestamp);
  if (dm->quoteId != 0) m.ReplyToID = std::to_string(dm->quoteId);
  m.Text = dm->message;
  m.ReceivedAt = std::chrono::system_clock::now();
  m.Raw = env.raw;
  if (dm_out) *dm_out = dm;
  return m;
}

base::Error explainAccountError(const base::Error& err, const std::string& label, const std::string& account) {
  const rpcError* re = err.As<rpcError>();
  if (!re || !unknownAccount(*re)) return err;
  return Error::WithCause("signal " + label + ": signal-cli has no account " + account +
                              " (link this device first, or fix the configured account): rpc error " +
                              std::to_string(re->code) + ": " + re->message,
                          err);
}

std::string attachmentURI(const std::string& mime, const std::string& filename, std::string_view data) {
  std::string name = filename;
  for (char& c : name) {
    if (c == ';' || c == ',' || static_cast<unsigned char>(c) < 0x20) c = '_';
  }
  std::string uri = "data:" + mime;
  if (!name.empty()) uri += ";filename=" + name;
  return uri + ";base64," + base64(data);
}

void recentIDs::Put(const std::string& id, const std::string& value) {
  std::lock_guard<std::mutex> lock(mu_);
  if (values_.count(id) == 0) {
    order_.push_back(id);
    if (order_.size() > cap_) {
      values_.erase(order_.front());
      order_.pop_front();
    }
  }
  values_[id] = value;
}

std::string recentIDs::Get(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = values_.find(id);
  return it == values_.end() ? "" : it->second;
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

std::string Transport::socketPath() const {
  std::shared_lock<std::shared_mutex> lock(url_mu_);
  return socket_path_;
}

void Transport::setSocketPath(std::string path) {
  std::unique_lock<std::shared_mutex> lock(url_mu_);
  socket_path_ = std::move(path);
}

std::chrono::milliseconds Transport::idleLimit() const {
  return opts_.StreamIdleLimit.count() > 0 ? opts_.StreamIdleLimit : std::chrono::milliseconds(kStreamIdle);
}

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
  const std::string socket = socketPath();
  auto r = socket.empty() ? rpcCall(rpc_http_, ctx, baseURL(), ids_, label, method, params)
                          : socketCall(ctx, socket, ids_, label, method, params,
                                       std::chrono::duration_cast<std::chrono::milliseconds>(kRPCTimeout));
  if (!r.ok()) return explainAccountError(r.error(), label, opts_.Account);
  return r;
}

base::Result<std::string> Transport::sendAndRemember(const base::Ctx& ctx, const std::string& label, const OJson& p) {
  auto result = call(ctx, label, "send", p);
  if (!result.ok()) return result.error();
  auto id = sendResultID(*result, label);
  // Our own sends to Note to Self come back as transcripts on other
  // devices; if one reaches us it must not become a prompt.
  if (id.ok()) sent_.Put(*id, "sent");
  return id;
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
  return sendAndRemember(ctx, "send", p);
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
  // signal-cli fails with an internal error without the message's author.
  std::string author = authors_.Get(message_id);
  if (author.empty() && t->groupId.empty()) author = chat_id;
  if (author.empty()) {
    return Error::New("signal reaction: unknown author of message " + message_id + " in " + chat_id);
  }
  p["targetAuthor"] = author;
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
  if (st.st_size == 0) return Error::New("signal attachment: " + att.Path + " is empty (Signal sends no empty files)");
  auto data = base::ReadFile(att.Path);
  if (!data.ok()) return Error::Wrap("signal attachment", data.error());
  if (data->empty()) return Error::New("signal attachment: " + att.Path + " is empty (Signal sends no empty files)");
  if (static_cast<int64_t>(data->size()) > kMaxAttachmentBytes) {  // grew since the stat
    return Error::New("signal attachment: file exceeds " + std::to_string(kMaxAttachmentBytes) + "-byte cap (" +
                      std::to_string(data->size()) + ")");
  }
  OJson p;
  p["account"] = opts_.Account;
  putTarget(p, *t);
  if (!att.Caption.empty()) p["message"] = att.Caption;
  p["attachments"] = OJson::array({attachmentURI(inbox::MimeFromExt(extOf(att.Path)), base::BaseName(att.Path), *data)});
  return sendAndRemember(ctx, "attachment", p);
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
    setSocketPath(daemon->SocketPath());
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
    const std::string socket = socketPath();
    // Stream errors are not reported.
    if (socket.empty()) {
      (void)consumeEvents(ctx, handler, &connected);
    } else {
      (void)consumeSocket(ctx, socket, handler, &connected);
    }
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

base::Error Transport::consumeEvents(const base::Ctx& parent, transport::MessageHandler* handler, bool* connected) {
  *connected = false;
  int status = 0;
  // A stream that stays silent past the idle limit is given up.
  auto [ctx, cancel] = base::WithCancel(parent);
  idleWatch watch(idleLimit(), cancel);
  EventStreamDecoder decoder([&](const std::string& data) {
    dispatchFrame(parent, data, handler);
    return Error();
  });
  Error read_err;
  httpx::Request req;
  req.url = baseURL() + "/api/v1/events";
  req.headers = {{"Accept", "text/event-stream"}};
  req.on_head = [&](const httpx::ResponseHead& head) {
    status = head.status;
    watch.Touch();
  };
  req.on_body = [&](std::string_view chunk) {
    watch.Touch();
    if (status != 200) return true;
    read_err = decoder.Feed(chunk);
    return !read_err;
  };
  auto resp = events_http_.Do(ctx, req);
  const bool idle = watch.Stop() && !parent->Done();
  cancel();
  if (status == 200) *connected = true;
  if (idle) return Error::New("signal events: no data for " + base::FormatDuration(idleLimit()));
  if (!resp.ok() && !*connected) return Error::Wrap("signal events", resp.error());
  if (resp.ok() && resp->status != 200) {
    return Error::New("signal events: unexpected status " + std::to_string(resp->status));
  }
  if (!read_err) read_err = decoder.Finish();
  if (read_err) return Error::Wrap("signal events", read_err);
  if (!resp.ok()) return Error::Wrap("signal events", resp.error());
  return Error::New("signal events: stream closed");
}

base::Error Transport::consumeSocket(const base::Ctx& ctx, const std::string& path, transport::MessageHandler* handler,
                                     bool* connected) {
  *connected = false;
  auto fd = dialUnix(path);
  if (!fd.ok()) return Error::Wrap("signal events", fd.error());
  int64_t sub_id = 0, probe_id = 0;
  if (Error e = base::WriteAll(fd->get(), encodeRequest(ids_, "subscribeReceive", OJson::object(), &sub_id), ctx)) {
    return Error::Wrap("signal events", e);
  }
  base::LineReader lines(fd->get(), kMaxEventLine, 64 * 1024);
  const auto limit = idleLimit();
  const auto probe_after = limit / 3;
  const auto opened = base::Clock::now();
  auto last = opened;
  bool probing = false;
  for (;;) {
    auto [wait, stop_wait] = base::WithTimeout(ctx, probe_after);
    auto line = lines.ReadLine(wait);
    stop_wait();
    if (ctx->Done()) return ctx->Err();
    if (!line.ok()) {
      if (!base::IsContextError(line.error())) return Error::Wrap("signal events", line.error());
      // Answers to probes keep a connection alive, not a subscription that
      // was never confirmed.
      if (!*connected && base::Clock::now() - opened >= limit) {
        return Error::New("signal events: subscribeReceive not answered in " + base::FormatDuration(limit));
      }
      if (base::Clock::now() - last >= limit) {
        return Error::New("signal events: no data for " + base::FormatDuration(limit));
      }
      if (!probing) {
        if (Error e = base::WriteAll(fd->get(), encodeRequest(ids_, "version", OJson::object(), &probe_id), ctx)) {
          return Error::Wrap("signal events", e);
        }
        probing = true;
      }
      continue;
    }
    last = base::Clock::now();
    auto parsed = base::ParseJSON(*line);
    if (!parsed.ok() || !parsed->is_object()) continue;  // malformed: dropped
    const base::Json* id = base::FindMember(*parsed, "id");
    if (id && id->is_number_integer() && !base::FindMember(*parsed, "method")) {
      if (id->get<int64_t>() == sub_id) {
        auto r = resultOf(*parsed, "events: subscribeReceive");
        if (!r.ok()) return r.error();
        *connected = true;
      } else if (id->get<int64_t>() == probe_id) {
        probing = false;
      }
      continue;
    }
    dispatchFrame(ctx, *line, handler);
  }
}

void Transport::dispatchFrame(const base::Ctx& ctx, const std::string& data, transport::MessageHandler* handler) {
  auto frame = DecodeEventFrame(data);
  if (!frame.ok() || !frame->has_value()) return;  // malformed or not a message: dropped
  const envelope& env = **frame;
  const dataMessage* dm = nullptr;
  auto msg = normalizeEnvelope(env, opts_.Account, &dm);
  if (!msg) return;
  if (msg->UserID.empty()) return;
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
  // A note to self that this transport itself sent is no prompt.
  if (env.sent && !sent_.Get(msg->MessageID).empty()) return;
  authors_.Put(msg->MessageID, msg->UserID);
  msg->Attachments = collectAttachments(opts_, msg->MessageID, *dm);
  if (msg->Text.empty() && msg->Attachments.empty()) return;
  (void)handler->HandleInbound(ctx, std::move(*msg));
}

}  // namespace parleyd::signalcli
