#include "parleyd/transport/slack/slack.h"

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <thread>
#include <tuple>

#include "base/fd.h"
#include "base/path.h"
#include "base/text.h"

namespace parleyd::slack {

namespace {

using base::Error;

// Acknowledged envelopes on their way from the socket thread to the event
// thread. Push waits while it is full (the socket stops reading meanwhile).
class EnvelopeQueue {
 public:
  Error Push(const base::Ctx& ctx, Envelope env) {
    base::Subscription sub = ctx->OnCancel([this] { Wake(); });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return items_.size() < kCapacity || ctx->Done(); });
    if (ctx->Done()) return ctx->Err();
    items_.push_back(std::move(env));
    cv_.notify_all();
    return Error();
  }
  // The next envelope; nullopt once ctx ended or the producer finished.
  std::optional<Envelope> Pop(const base::Ctx& ctx) {
    base::Subscription sub = ctx->OnCancel([this] { Wake(); });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || finished_ || ctx->Done(); });
    if (ctx->Done() || items_.empty()) return std::nullopt;
    Envelope env = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return env;
  }
  void Finish(Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    finished_ = true;
    err_ = std::move(err);
    cv_.notify_all();
  }
  Error err() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

 private:
  void Wake() {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  }
  static constexpr size_t kCapacity = 64;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Envelope> items_;
  bool finished_ = false;
  Error err_;
};

std::set<std::string> NonEmpty(const std::vector<std::string>& ids) {
  std::set<std::string> out;
  for (const auto& id : ids) {
    if (!id.empty()) out.insert(id);
  }
  return out;
}

bool ErrorTextIs(const Error& e, std::string_view code) { return e && e.message() == code; }

}  // namespace

base::Result<std::shared_ptr<Transport>> Transport::New(Options opts) {
  auto valid = [](const std::string& token, std::string_view prefix) {
    return token.size() > 4 && token.compare(0, prefix.size(), prefix) == 0;
  };
  if (!valid(opts.BotToken, kBotTokenPrefix)) {
    return Error::New(std::string("slack transport: BotToken must start with ") + base::Quote(kBotTokenPrefix));
  }
  if (!valid(opts.AppToken, kAppTokenPrefix)) {
    return Error::New(std::string("slack transport: AppToken must start with ") + base::Quote(kAppTokenPrefix));
  }
  return std::shared_ptr<Transport>(new Transport(std::move(opts)));
}

Transport::Transport(Options opts)
    : opts_(std::move(opts)),
      api_(WebAPIOptions{.base_url = opts_.APIBaseURL,
                         .bot_token = opts_.BotToken,
                         .app_token = opts_.AppToken,
                         .sleep = opts_.Sleep}) {
  std::tie(done_, fire_done_) = base::WithCancel(base::Background());
}

Transport::~Transport() { fire_done_(); }

transport::Capabilities Transport::Capabilities() const {
  transport::Capabilities c;
  c.SupportsMessageEdit = true;
  c.SupportsCards = false;
  c.SupportsButtons = true;
  c.SupportsFileUpload = true;
  c.SupportsThreads = true;
  c.SupportsReactions = true;
  c.MaxMessageLength = 40000;
  c.DeferUntilTurnEnd = false;
  return c;
}

base::Error Transport::Start(const base::Ctx& parent, transport::MessageHandler* handler) {
  if (closed_.load()) return Error::New("slack: Start called after Stop");
  auto [ctx, cancel] = base::WithCancel(parent);
  base::Subscription watcher = done_->OnCancel([cancel = cancel] { cancel(); });

  auto user = api_.AuthTest(ctx);
  if (!user.ok()) {
    cancel();
    if (closed_.load()) return Error();
    if (parent->Done()) return parent->Err();
    return Error::Wrap("slack auth test", user.error());
  }

  InboundOptions in;
  in.AllowedUserIDs = NonEmpty(opts_.AllowedUserIDs);
  in.AllowedChannelIDs = NonEmpty(opts_.AllowedChannelIDs);
  in.AllowAll = opts_.AllowAll;
  in.Pairing = opts_.Pairing;
  in.InboxDir = opts_.InboxDir;
  in.BotUserID = *user;
  in.Log = opts_.Log;
  in.Download = [this](const base::Ctx& c, const std::string& url) { return api_.Download(c, url); };
  in.Notify = [this](const base::Ctx& c, const std::string& chat_id, const std::string& text) {
    transport::OutboundMessage notice;
    notice.Text = text;
    (void)SendMessage(c, chat_id, notice);
  };
  if (in.AllowedUserIDs.empty() && in.AllowedChannelIDs.empty() && in.AllowAll) {
    opts_.Log("warn", "slack allowlists are empty; messages from every user and channel are accepted",
              Json{{"channel", "slack"}});
  }
  Inbound inbound(std::move(in));

  SocketModeOptions so;
  so.Log = opts_.Log;
  so.Backoff = opts_.Backoff;
  so.ExtraCAPem = opts_.ExtraCAPem;
  EnvelopeQueue queue;
  std::thread socket([&, ctx = ctx] {
    SocketMode sm(api_, so);
    Error e = sm.Run(ctx, [&](const base::Ctx& c, Envelope env) { return queue.Push(c, std::move(env)); });
    queue.Finish(std::move(e));
  });
  while (auto env = queue.Pop(ctx)) inbound.Dispatch(ctx, *env, handler);
  cancel();
  socket.join();

  if (closed_.load()) return Error();
  if (parent->Done()) return parent->Err();
  Error e = queue.err();
  return e ? e : Error::New("slack: socket mode loop ended");
}

base::Error Transport::Stop() {
  closed_.store(true);
  fire_done_();
  return Error();
}

std::string Transport::Render(const std::string& markdown) { return MarkdownToMrkdwn(EscapeMrkdwn(markdown)); }

base::Result<std::string> Transport::SendMessage(const base::Ctx& ctx, const std::string& chat_id,
                                                 const transport::OutboundMessage& msg) {
  std::vector<MessagePart> parts = PlanMessages(Render(msg.Text), msg.Buttons);
  std::unique_lock<std::mutex> serial(long_mu_, std::defer_lock);
  if (parts.size() > 1) serial.lock();
  std::string first;
  Continuation more{msg.ReplyToID, {}};
  for (size_t i = 0; i < parts.size(); i++) {
    auto ts = api_.PostMessage(ctx, chat_id, parts[i].text, msg.ReplyToID, parts[i].blocks);
    if (!ts.ok()) {
      if (!first.empty()) Remember(chat_id, first, std::move(more));
      return Error::Wrap("slack send", ts.error());
    }
    if (i == 0) {
      first = *ts;
    } else {
      more.ts.push_back(*ts);
    }
  }
  if (!more.ts.empty()) Remember(chat_id, first, std::move(more));
  return first;
}

base::Error Transport::EditMessage(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                                   const transport::OutboundMessage& msg) {
  std::vector<MessagePart> parts = PlanMessages(Render(msg.Text), msg.Buttons);
  std::unique_lock<std::mutex> serial(long_mu_, std::defer_lock);
  std::optional<Continuation> more = Lookup(chat_id, message_id);
  if (parts.size() > 1 || more) {
    serial.lock();
    more = Lookup(chat_id, message_id);  // as it is now that edits of long messages are serial
  }
  if (Error e = api_.UpdateMessage(ctx, chat_id, message_id, parts[0].text, parts[0].blocks)) {
    return Error::Wrap("slack edit", e);
  }
  if (!more && parts.size() == 1) return Error();
  Continuation next = more ? std::move(*more) : Continuation{};
  Error failed;
  for (size_t i = 1; i < parts.size() && !failed; i++) {
    if (i - 1 < next.ts.size()) {
      failed = api_.UpdateMessage(ctx, chat_id, next.ts[i - 1], parts[i].text, parts[i].blocks);
    } else {
      auto ts = api_.PostMessage(ctx, chat_id, parts[i].text, next.thread_ts, parts[i].blocks);
      if (ts.ok()) {
        next.ts.push_back(*ts);
      } else {
        failed = ts.error();
      }
    }
  }
  if (!failed) {
    // The text got shorter: the messages it no longer needs go.
    while (next.ts.size() > parts.size() - 1) {
      (void)api_.DeleteMessage(ctx, chat_id, next.ts.back());
      next.ts.pop_back();
    }
  }
  Remember(chat_id, message_id, std::move(next));
  if (failed) return Error::Wrap("slack edit", failed);
  return Error();
}

void Transport::Remember(const std::string& chat_id, const std::string& ts, Continuation more) {
  std::lock_guard<std::mutex> lock(more_mu_);
  const auto key = std::make_pair(chat_id, ts);
  if (more.ts.empty()) {
    more_.erase(key);
    return;
  }
  if (more_.emplace(key, Continuation{}).second) more_order_.push_back(key);
  more_[key] = std::move(more);
  while (more_order_.size() > kMaxContinued) {
    more_.erase(more_order_.front());
    more_order_.pop_front();
  }
}

std::optional<Transport::Continuation> Transport::Lookup(const std::string& chat_id, const std::string& ts) const {
  std::lock_guard<std::mutex> lock(more_mu_);
  auto it = more_.find({chat_id, ts});
  if (it == more_.end()) return std::nullopt;
  return it->second;
}

base::Error Transport::DeleteMessage(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id) {
  if (Error e = api_.DeleteMessage(ctx, chat_id, message_id)) return Error::Wrap("slack delete", e);
  return Error();
}

base::Error Transport::EndStream(const base::Ctx&, const std::string&, const std::string&) { return Error(); }

base::Error Transport::ShowTyping(const base::Ctx&, const std::string&) { return Error(); }

base::Result<std::string> Transport::SendAttachment(const base::Ctx& ctx, const std::string& chat_id,
                                                    const transport::OutboundAttachment& att) {
  if (chat_id.empty()) return Error::New("slack upload: chatID required");
  if (att.Path.empty()) return Error::New("slack upload: attachment path required");
  struct stat st {};
  if (::stat(att.Path.c_str(), &st) != 0) {
    return Error::Wrap("slack upload", base::SysError("stat " + att.Path, errno));
  }
  WebAPI::Upload up;
  up.path = att.Path;
  up.size = static_cast<int64_t>(st.st_size);
  up.filename = base::BaseName(att.Path);
  up.channel = chat_id;
  // A caption is message text: escaped, so that it can never ping.
  up.initial_comment = Render(att.Caption);
  auto id = api_.UploadFile(ctx, up);
  if (!id.ok()) return Error::Wrap("slack upload", id.error());
  return *id;
}

base::Error Transport::AddReaction(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                                   const std::string& emoji) {
  auto name = EmojiToSlackName(emoji);
  if (!name) return Error::Wrap("slack reaction add", Error::New("unsupported emoji " + base::Quote(emoji)));
  Error e = api_.AddReaction(ctx, *name, chat_id, message_id);
  if (!e || ErrorTextIs(e, "already_reacted")) return Error();
  return Error::Wrap("slack reaction add", e);
}

base::Error Transport::RemoveReaction(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                                      const std::string& emoji) {
  auto name = EmojiToSlackName(emoji);
  if (!name) return Error::Wrap("slack reaction remove", Error::New("unsupported emoji " + base::Quote(emoji)));
  Error e = api_.RemoveReaction(ctx, *name, chat_id, message_id);
  if (!e || ErrorTextIs(e, "no_reaction")) return Error();
  return Error::Wrap("slack reaction remove", e);
}

}  // namespace parleyd::slack
