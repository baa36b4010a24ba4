#include "parleyd/transport/slack/socket_mode.h"

#include <set>

#include "base/text.h"
#include "parleyd/ws/ws.h"

namespace parleyd::slack {

namespace {

using base::Error;

constexpr size_t kSeenCapacity = 512;

// Refusals of apps.connections.open that no retry can mend.
bool PermanentOpenFailure(const Error& e) {
  static const std::set<std::string> kCodes = {"invalid_auth",  "not_authed",          "account_inactive",
                                               "token_revoked", "not_allowed_token_type", "token_expired",
                                               "missing_scope", "invalid_token"};
  const APIError* a = e.As<APIError>();
  return a && kCodes.count(a->code) > 0;
}

}  // namespace

SocketMode::SocketMode(const WebAPI& api, SocketModeOptions opts) : api_(api), opts_(std::move(opts)) {}

void SocketMode::Remember(const std::string& key) {
  if (!seen_.insert(key).second) return;
  seen_order_.push_back(key);
  if (seen_order_.size() > kSeenCapacity) {
    seen_.erase(seen_order_.front());
    seen_order_.pop_front();
  }
}

bool SocketMode::AlreadySeen(const Envelope& env) {
  std::string event_id;
  if (env.payload.is_object()) (void)base::GetString(env.payload, "event_id", &event_id);
  const std::string env_key = env.envelope_id.empty() ? "" : "env:" + env.envelope_id;
  const std::string evt_key = event_id.empty() ? "" : "evt:" + event_id;
  if ((!env_key.empty() && seen_.count(env_key)) || (!evt_key.empty() && seen_.count(evt_key))) return true;
  if (!env_key.empty()) Remember(env_key);
  if (!evt_key.empty()) Remember(evt_key);
  return false;
}

Error SocketMode::Run(const base::Ctx& ctx, const Deliver& deliver) {
  ws::ReconnectOptions ro;
  ro.backoff = opts_.Backoff;
  ro.random = opts_.Random;
  ws::Reconnector rc(ro);
  Error e = rc.Run(
      ctx, [&](const base::Ctx& c, int attempt) { return Session(c, attempt, deliver, rc); },
      [&](int next, std::chrono::milliseconds wait, const Error& last) {
        opts_.Log("info", "slack socket reconnecting",
                  Json{{"channel", "slack"},
                       {"attempt", next},
                       {"wait", base::FormatDuration(wait)},
                       {"err", last ? last.message() : std::string()}});
      });
  if (ws::IsPermanent(e)) {
    // The mark itself is not part of the text the caller reports.
    opts_.Log("error", "slack socket mode stopped", Json{{"channel", "slack"}, {"err", e.message()}});
  }
  if (ctx->Done()) return ctx->Err();
  return e;
}

Error SocketMode::Session(const base::Ctx& ctx, int attempt, const Deliver& deliver, ws::Reconnector& rc) {
  ws::Options wo;
  wo.extra_ca_pem = opts_.ExtraCAPem;
  wo.proxy = opts_.Proxy;
  wo.idle_timeout = opts_.IdleTimeout;
  wo.max_message = kMaxEnvelopeBytes;
  // Stop and refreshes wait at most this long for Slack's close answer.
  wo.close_timeout = std::chrono::seconds(1);

  auto open = [&]() -> base::Result<std::unique_ptr<ws::Conn>> {
    auto url = api_.OpenConnection(ctx);
    if (!url.ok()) {
      Error err = Error::Wrap("slack socket: open connection", url.error());
      if (PermanentOpenFailure(url.error())) return ws::Permanent(err);
      return err;
    }
    auto conn = ws::Connect(ctx, *url, wo);
    if (!conn.ok()) return Error::Wrap("slack socket: connect", conn.error());
    return std::move(*conn);
  };

  auto first = open();
  if (!first.ok()) return first.error();
  std::unique_ptr<ws::Conn> conn = std::move(*first);
  opts_.Log("debug", "slack socket connecting", Json{{"channel", "slack"}, {"attempt", attempt}});
  for (;;) {
    auto msg = conn->Read(ctx);
    if (!msg.ok()) {
      (void)conn->Close(ws::kCloseGoingAway);
      if (ctx->Done()) return ctx->Err();
      return Error::Wrap("slack socket: read", msg.error());
    }
    auto env = DecodeEnvelope(msg->data);
    if (!env.ok()) {
      opts_.Log("debug", "slack socket message skipped", Json{{"channel", "slack"}, {"err", env.error().message()}});
      continue;
    }
    if (env->type == "hello") {
      rc.Connected();
      opts_.Log("info", "slack socket connected", Json{{"channel", "slack"}});
      continue;
    }
    if (env->type == "disconnect" && env->reason == kLinkDisabled) {
      // Socket Mode was turned off for the app: no new connection will do.
      (void)conn->Close(ws::kCloseNormal);
      return ws::Permanent(Error::New(
          "slack socket: Socket Mode is turned off for this app (disconnect reason \"link_disabled\"); turn it on "
          "under Socket Mode in the app's settings, then restart the channel"));
    }
    if (env->type == "disconnect" && env->reason == kTooManyWebsockets) {
      // A replacement now would only be one connection too many again: this
      // one goes, and the next is tried after a growing wait.
      opts_.Log("warn", "slack socket refused: too many connections for this app",
                Json{{"channel", "slack"},
                     {"reason", env->reason},
                     {"hint", "another program may be connected with the same app-level token"}});
      (void)conn->Close(ws::kCloseNormal);
      rc.Refused();
      return Error::New("slack socket: too many connections for this app (disconnect reason \"too_many_websockets\")");
    }
    if (env->type == "disconnect") {
      opts_.Log("info", "slack socket refresh requested", Json{{"channel", "slack"}, {"reason", env->reason}});
      auto next = open();
      (void)conn->Close(ws::kCloseNormal);
      if (!next.ok()) return next.error();
      conn = std::move(*next);
      continue;
    }
    if (!env->envelope_id.empty()) {
      if (Error we = conn->WriteText(ctx, EncodeAck(env->envelope_id))) {
        (void)conn->Close(ws::kCloseGoingAway);
        if (ctx->Done()) return ctx->Err();
        return Error::Wrap("slack socket: acknowledge", we);
      }
    }
    if (AlreadySeen(*env)) {
      opts_.Log("debug", "slack socket duplicate skipped",
                Json{{"channel", "slack"}, {"type", env->type}, {"retry_attempt", env->retry_attempt}});
      continue;
    }
    if (Error de = deliver(ctx, std::move(*env))) {
      (void)conn->Close(ws::kCloseGoingAway);
      return ws::Permanent(de);
    }
  }
}

}  // namespace parleyd::slack
