#include "parleyd/transport/discord/discord.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "base/fd.h"
#include "base/text.h"

namespace parleyd::discord {

namespace {

using base::Error;

std::set<std::string> NonEmpty(const std::vector<std::string>& ids) {
  std::set<std::string> out;
  for (const auto& id : ids) {
    if (!id.empty()) out.insert(id);
  }
  return out;
}

GatewayOptions GatewayOptionsOf(const Options& o) {
  GatewayOptions g = o.Gateway;
  g.token = o.BotToken;
  g.intents = kDefaultIntents;
  if (!g.log.fn) g.log = o.Log;
  if (g.ws.close_timeout > std::chrono::milliseconds(2000)) g.ws.close_timeout = std::chrono::milliseconds(2000);
  return g;
}

// Every message and edit: no pings from whatever text the agent copies.
Json NoMentions() { return Json{{"parse", Json::array()}}; }

std::string IDOf(const Json& message) {
  std::string id;
  if (message.is_object()) (void)GetSnowflake(message, "id", &id);
  return id;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

base::Result<std::shared_ptr<Transport>> Transport::New(Options opts) {
  if (opts.BotToken.empty()) return Error::New("discord transport: BotToken is required");
  return std::shared_ptr<Transport>(new Transport(std::move(opts)));
}

Transport::Transport(Options opts)
    : opts_(std::move(opts)),
      rest_(RestOptions{.token = opts_.BotToken, .base_url = opts_.APIBaseURL}),
      gateway_(rest_, GatewayOptionsOf(opts_)),
      allowed_users_(NonEmpty(opts_.AllowedUserIDs)),
      allowed_guilds_(NonEmpty(opts_.AllowedGuildIDs)),
      initial_backoff_(opts_.ConnectInitialBackoff.count() > 0 ? opts_.ConnectInitialBackoff
                                                               : std::chrono::milliseconds(2000)),
      max_backoff_(opts_.ConnectMaxBackoff.count() > 0 ? opts_.ConnectMaxBackoff : std::chrono::milliseconds(60000)),
      max_attempts_(opts_.ConnectMaxAttempts > 0 ? opts_.ConnectMaxAttempts : 6),
      download_(httpx::ClientOptions{.timeout = std::chrono::milliseconds(60000),
                                     .max_body = kMaxAttachmentBytes,
                                     .follow_redirects = true}) {
  std::tie(done_, fire_done_) = base::WithCancel(base::Background());
  ack_ = [this](const base::Ctx& ctx, const Interaction& in) -> Error {
    auto r = rest_.Do(ctx, RestCall{"POST", "/interactions/" + in.id + "/" + in.token + "/callback",
                                    "POST /interactions/callback", Json{{"type", 6}}, std::nullopt});
    return r.ok() ? Error() : r.error();
  };
  notify_ = [this](const base::Ctx& ctx, const std::string& channel_id, const std::string& text) {
    transport::OutboundMessage m;
    m.Text = text;
    (void)SendMessage(ctx, channel_id, m);
  };
}

Transport::~Transport() { (void)Stop(); }

transport::Capabilities Transport::Capabilities() const {
  transport::Capabilities c;
  c.SupportsMessageEdit = true;
  c.SupportsCards = false;
  c.SupportsButtons = true;
  c.SupportsFileUpload = true;
  c.SupportsThreads = true;
  c.SupportsReactions = true;
  c.MaxMessageLength = 2000;
  c.DeferUntilTurnEnd = false;
  return c;
}

std::string Transport::BotUserID() const {
  std::lock_guard<std::mutex> lock(bot_mu_);
  return bot_user_id_;
}

void Transport::SetBotUserID(const std::string& id) {
  std::lock_guard<std::mutex> lock(bot_mu_);
  bot_user_id_ = id;
}

Error Transport::OpenWithRetry(const base::Ctx& ctx) {
  std::chrono::milliseconds wait = initial_backoff_;
  Error last;
  for (int attempt = 1; attempt <= max_attempts_; attempt++) {
    last = gateway_.Open(ctx);
    if (!last) return Error();
    std::string hint = OpenFailureHint(last);
    if (!hint.empty()) return Error::WithCause("discord open: " + last.message() + hint, last);
    if (attempt == max_attempts_) break;
    opts_.Log("warn", "discord gateway open failed; retrying",
              Json{{"err", last.message()}, {"attempt", attempt}, {"wait", base::FormatDuration(wait)}});
    auto [wctx, cancel] = base::WithCancel(ctx);
    base::Subscription sub = done_->OnCancel([cancel = cancel] { cancel(); });
    wctx->WaitFor(wait);
    cancel();
    if (done_->Done()) return Error::New("discord open: stopped while retrying (last dial error: " + last.message() + ")");
    if (Error ce = ctx->Err()) {
      return Error::WithCause("discord open: " + ce.message() + " (last dial error: " + last.message() + ")", ce);
    }
    wait = std::min(wait * 2, max_backoff_);
  }
  return Error::WithCause(
      "discord open: gave up after " + std::to_string(max_attempts_) + " attempts: " + last.message(), last);
}

Error Transport::Start(const base::Ctx& ctx, transport::MessageHandler* handler) {
  if (closed_.load()) return Error::New("discord: Start called after Stop");
  gateway_.SetHandlers(GatewayHandlers{
      [this](const Ready& r) { SetBotUserID(r.user.id); },
      [this, handler](const Message& m) { HandleMessage(m, handler); },
      [this, handler](const Interaction& in) { HandleInteraction(in, handler); },
  });
  if (allowed_users_.empty() && allowed_guilds_.empty() && opts_.AllowAll) {
    opts_.Log("warn", "discord allowlists are empty; every user in every guild can talk to the bot",
              Json{{"channel", "discord"}});
  }
  auto [octx, ocancel] = base::WithCancel(ctx);
  base::Subscription osub = done_->OnCancel([c = ocancel] { c(); });
  Error oe = OpenWithRetry(octx);
  ocancel();
  if (oe) return oe;
  opts_.Log("info", "discord gateway connected", Json{{"bot", BotUserID()}});

  auto [wctx, wcancel] = base::WithCancel(ctx);
  base::Subscription s1 = done_->OnCancel([c = wcancel] { c(); });
  base::Subscription s2 = gateway_.failed()->OnCancel([c = wcancel] { c(); });
  wctx->Wait();
  wcancel();
  if (done_->Done()) return Error();
  if (gateway_.failed()->Done()) {
    (void)Stop();
    Error f = gateway_.fatal();
    return Error::WithCause(f.message() + OpenFailureHint(f), f);
  }
  (void)Stop();
  return ctx->Err();
}

Error Transport::Stop() {
  closed_.store(true);
  Error result;
  std::call_once(stop_once_, [&] {
    fire_done_();
    if (Error e = gateway_.Close()) result = Error::Wrap("discord close", e);
  });
  return result;
}

base::Result<std::string> Transport::SendMessage(const base::Ctx& ctx, const std::string& chat_id,
                                                 const transport::OutboundMessage& msg) {
  Json body = {{"content", Shorten(msg.Text, kMaxContent)}, {"allowed_mentions", NoMentions()}};
  Json components = ButtonsToComponents(msg.Buttons);
  if (!components.empty()) body["components"] = std::move(components);
  if (!msg.ReplyToID.empty()) {
    // A reply to a message deleted meanwhile still goes out, without the
    // reference.
    body["message_reference"] = {
        {"message_id", msg.ReplyToID}, {"channel_id", chat_id}, {"fail_if_not_exists", false}};
  }
  auto r = rest_.Do(ctx, RestCall{"POST", "/channels/" + chat_id + "/messages",
                                  "POST /channels/" + chat_id + "/messages", std::move(body), std::nullopt});
  if (!r.ok()) return Error::Wrap("discord send", r.error());
  return IDOf(*r);
}

Error Transport::EditMessage(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                             const transport::OutboundMessage& msg) {
  Json body = {{"content", Shorten(msg.Text, kMaxContent)},
               {"components", ButtonsToComponents(msg.Buttons)},
               {"allowed_mentions", NoMentions()}};
  auto r = rest_.Do(ctx, RestCall{"PATCH", "/channels/" + chat_id + "/messages/" + message_id,
                                  "PATCH /channels/" + chat_id + "/messages/{id}", std::move(body), std::nullopt});
  if (!r.ok()) return Error::Wrap("discord edit", r.error());
  return Error();
}

Error Transport::DeleteMessage(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id) {
  auto r = rest_.Do(ctx, RestCall{"DELETE", "/channels/" + chat_id + "/messages/" + message_id,
                                  "DELETE /channels/" + chat_id + "/messages/{id}", std::nullopt, std::nullopt});
  if (!r.ok()) return Error::Wrap("discord delete", r.error());
  return Error();
}

Error Transport::EndStream(const base::Ctx&, const std::string&, const std::string&) { return Error(); }

Error Transport::ShowTyping(const base::Ctx& ctx, const std::string& chat_id) {
  auto r = rest_.Do(ctx, RestCall{"POST", "/channels/" + chat_id + "/typing", "POST /channels/" + chat_id + "/typing",
                                  std::nullopt, std::nullopt});
  if (!r.ok()) return Error::Wrap("discord typing", r.error());
  return Error();
}

base::Result<std::string> Transport::SendAttachment(const base::Ctx& ctx, const std::string& chat_id,
                                                    const transport::OutboundAttachment& att) {
  if (att.Path.empty()) return Error::New("discord attachment: path required");
  {
    // Opened here only to report a missing or unreadable file as such; the
    // bytes are streamed from disk while the request is sent (and again on a
    // rate-limited retry), so a large file is never held in memory.
    base::UniqueFd fd(::open(att.Path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return Error::Wrap("discord attachment open", base::SysError("open " + att.Path, errno));
  }
  const std::string name = BaseName(att.Path);
  Json payload = {{"content", Shorten(att.Caption, kMaxContent)},
                  {"allowed_mentions", NoMentions()},
                  {"attachments", Json::array({Json{{"id", 0}, {"filename", name}}})}};
  httpx::Multipart form;
  form.AddField("payload_json", payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  form.AddFileFromPath("files[0]", name, att.Path, "application/octet-stream");
  auto r = rest_.Do(ctx, RestCall{"POST", "/channels/" + chat_id + "/messages",
                                  "POST /channels/" + chat_id + "/messages", std::nullopt, std::move(form)});
  if (!r.ok()) return Error::Wrap("discord attachment send", r.error());
  return IDOf(*r);
}

Error Transport::AddReaction(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                             const std::string& emoji) {
  auto r = rest_.Do(ctx, RestCall{"PUT",
                                  "/channels/" + chat_id + "/messages/" + message_id + "/reactions/" +
                                      EscapePathSegment(emoji) + "/@me",
                                  "PUT /channels/" + chat_id + "/messages/{id}/reactions", std::nullopt, std::nullopt});
  if (!r.ok()) return Error::Wrap("discord reaction add", r.error());
  return Error();
}

Error Transport::RemoveReaction(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                                const std::string& emoji) {
  auto r = rest_.Do(ctx, RestCall{"DELETE",
                                  "/channels/" + chat_id + "/messages/" + message_id + "/reactions/" +
                                      EscapePathSegment(emoji) + "/@me",
                                  "DELETE /channels/" + chat_id + "/messages/{id}/reactions", std::nullopt,
                                  std::nullopt});
  if (!r.ok()) {
    const APIError* api = r.error().As<APIError>();
    if (api && api->status == 404) return Error();
    return Error::Wrap("discord reaction remove", r.error());
  }
  return Error();
}

}  // namespace parleyd::discord
