// The iLink client: construction, request execution, updates, text and
// typing. Binding is in client_bind.cc, media in client_media.cc.
#include "parleyd/ilink/client.h"

#include <algorithm>

#include <charconv>
#include <optional>
#include <utility>

#include "base/text.h"
#include "parleyd/ilink/media.h"

namespace parleyd::ilink {

using base::Error;

// ---- errors ----

base::Error NewHTTPError(std::string label, int status, std::string body) {
  std::string text = "ilink: " + label + " HTTP " + std::to_string(status) + ": " + body;
  return Error::WithPayload(std::move(text), HTTPError{std::move(label), status, std::move(body)});
}

bool IsTimeoutError(const base::Error& e) { return e.As<TimeoutError>() != nullptr; }

const base::Error& ErrBotSessionTimeout() {
  static const Error e = Error::New("ilink: bot session timeout, re-login required");
  return e;
}

const base::Error& ErrNoCredentials() {
  static const Error e = Error::New("ilink: client has no credentials, bind first");
  return e;
}

bool IsBotSessionTimeout(const base::Error& e) { return e.Is(ErrBotSessionTimeout()); }

namespace {

// A decimal integer (optional sign) within int64; nullopt otherwise.
std::optional<int64_t> Atoi(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return neg ? -v : v;
}

}  // namespace

uint32_t ClientVersion(std::string_view text) {
  uint32_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; i++) {
    size_t dot = i < 2 ? text.find('.') : std::string_view::npos;
    std::optional<int64_t> v = Atoi(text.substr(0, dot));  // the last part takes the rest
    parts[i] = (v && *v >= 0) ? static_cast<uint32_t>(*v & 0xFF) : 0;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts[0] << 16 | parts[1] << 8 | parts[2];
}

// ---- HTTP ----

namespace {

class HTTPDoer : public Doer {
 public:
  explicit HTTPDoer(bool follow_redirects = true) : client_(Options(follow_redirects)) {}
  base::Result<httpx::Response> Do(const base::Ctx& ctx, const httpx::Request& req) const override {
    return client_.Do(ctx, req);
  }

 private:
  static httpx::ClientOptions Options(bool follow_redirects) {
    httpx::ClientOptions o;
    o.follow_redirects = follow_redirects;
    return o;
  }
  httpx::Client client_;
};

// Resolves a relative endpoint against a base URL whose path is kept as a
// prefix ("https://h/api" + "ilink/bot/x" = "https://h/api/ilink/bot/x").
base::Result<std::string> Resolve(const std::string& base_url, const std::string& endpoint) {
  std::string base = base_url;
  if (base.empty() || base.back() != '/') base.push_back('/');
  auto bad = [&](const std::string& what, const std::string& text, const std::string& reason) {
    return Error::New("ilink: parse " + what + " " + base::Quote(text) + ": parse " + base::Quote(text) + ": " +
                      reason);
  };
  for (unsigned char c : base) {
    if (c < 0x20 || c == 0x7F) return bad("base url", base, "net/url: invalid control character in URL");
  }
  size_t scheme_end = base.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) return bad("base url", base, "missing protocol scheme");
  for (size_t i = 0; i < scheme_end; i++) {
    char c = base[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' ||
                                                                           c == '-' || c == '.'));
    if (!ok) return bad("base url", base, "first path segment in URL cannot contain colon");
  }
  for (unsigned char c : endpoint) {
    if (c < 0x20 || c == 0x7F) return bad("endpoint", endpoint, "net/url: invalid control character in URL");
  }
  // Drop the base's query and fragment, then its last path segment (there
  // is none after the "/" appended above unless a query followed it).
  size_t authority = scheme_end + 3;
  size_t cut = base.find_first_of("?#", authority);
  if (cut != std::string::npos) base.resize(cut);
  size_t path_start = base.find('/', authority);
  if (path_start == std::string::npos) {
    base.push_back('/');
  } else {
    base.resize(base.rfind('/') + 1);
  }
  return base + endpoint;
}

// "X-WECHAT-UIN": a random unsigned 32-bit number in decimal, base64-encoded.
base::Result<std::string> WechatUIN() {
  base::Result<std::string> r = RandomBytes(4);
  if (!r.ok()) return Error::Wrap("ilink: build X-WECHAT-UIN", r.error());
  const std::string& b = *r;
  uint32_t v = uint32_t(uint8_t(b[0])) << 24 | uint32_t(uint8_t(b[1])) << 16 | uint32_t(uint8_t(b[2])) << 8 |
               uint32_t(uint8_t(b[3]));
  return Base64Encode(std::to_string(v));
}

}  // namespace

std::shared_ptr<Doer> NewHTTPDoer() { return std::make_shared<HTTPDoer>(); }

// ---- construction ----

Client::Client(Options opts)
    : httpc_(opts.doer ? opts.doer : NewHTTPDoer()),
      // Media downloads never follow a redirect (it could lead off the CDN).
      cdn_httpc_(opts.doer ? std::move(opts.doer) : std::make_shared<HTTPDoer>(false)),
      app_id_(opts.app_id.empty() ? kDefaultAppID : std::move(opts.app_id)),
      channel_version_(opts.channel_version.empty() ? kDefaultChannelVersion : std::move(opts.channel_version)),
      client_version_(ClientVersion(channel_version_)),
      long_poll_timeout_(opts.long_poll_timeout.count() > 0 ? opts.long_poll_timeout : kDefaultLongPollTimeout),
      api_timeout_(opts.api_timeout.count() > 0 ? opts.api_timeout : kDefaultAPITimeout),
      qr_poll_interval_(opts.qr_poll_interval.count() > 0 ? opts.qr_poll_interval : std::chrono::milliseconds(1000)),
      bind_timeout_(opts.bind_timeout.count() > 0 ? opts.bind_timeout
                                                   : std::chrono::milliseconds(kBindTimeout)),
      upload_retry_step_(opts.upload_retry_step.count() > 0 ? opts.upload_retry_step
                                                              : std::chrono::milliseconds(500)),
      logger_(logx::OrNop(std::move(opts.logger))),
      api_base_url_(opts.api_base_url.empty() ? kDefaultAPIBaseURL : std::move(opts.api_base_url)),
      cdn_base_url_(std::move(opts.cdn_base_url)) {}

Client::~Client() = default;

std::shared_ptr<Client> Client::New(Options opts) { return std::shared_ptr<Client>(new Client(std::move(opts))); }

std::shared_ptr<Client> Client::Restore(const Credentials& creds, Options opts) {
  auto c = New(std::move(opts));
  c->SetCredentials(creds.bot_token, creds.ilink_bot_id, creds.ilink_user_id, creds.base_url);
  return c;
}

void Client::SetCredentials(const std::string& bot_token, const std::string& /*bot_id*/,
                            const std::string& /*user_id*/, const std::string& base_url) {
  std::lock_guard<std::mutex> lock(cred_mu_);
  if (!base_url.empty()) base_url_ = base_url;
  if (!bot_token.empty()) bot_token_ = bot_token;
}

std::string Client::base_url() const {
  std::lock_guard<std::mutex> lock(cred_mu_);
  return base_url_;
}

std::string Client::tokenNow() const {
  std::lock_guard<std::mutex> lock(cred_mu_);
  return bot_token_;
}

bool Client::has_credentials() const {
  std::lock_guard<std::mutex> lock(cred_mu_);
  return !base_url_.empty() && !bot_token_.empty();
}

base::Error Client::requireCredentials(std::string* base, std::string* token) const {
  std::lock_guard<std::mutex> lock(cred_mu_);
  if (base_url_.empty() || bot_token_.empty()) return ErrNoCredentials();
  *base = base_url_;
  *token = bot_token_;
  return Error();
}

// ---- request execution ----

base::Result<std::string> Client::doHTTP(const base::Ctx& ctx, const std::string& method, const std::string& base,
                                         const std::string& endpoint, const std::string& body,
                                         const std::string& token, std::chrono::milliseconds deadline,
                                         const std::string& label) {
  base::Result<std::string> url = Resolve(base, endpoint);
  if (!url.ok()) return url.error();

  httpx::Request req;
  req.method = method;
  req.url = *url;
  req.timeout = deadline;
  req.headers.emplace_back("iLink-App-Id", app_id_);
  req.headers.emplace_back("iLink-App-ClientVersion", std::to_string(client_version_));
  if (method == "POST") {
    base::Result<std::string> uin = WechatUIN();
    if (!uin.ok()) return Error::Wrap("ilink: build " + label + " request", uin.error());
    req.body = body;
    req.headers.emplace_back("Content-Type", "application/json");
    req.headers.emplace_back("AuthorizationType", "ilink_bot_token");
    req.headers.emplace_back("Content-Length", std::to_string(body.size()));
    req.headers.emplace_back("X-WECHAT-UIN", *uin);
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  }
  logger_->Debug("ilink request", {{"label", label}, {"method", method}, {"url", *url}});

  base::Result<httpx::Response> resp = httpc_->Do(ctx, req);
  if (!resp.ok()) {
    const Error& e = resp.error();
    if (e.Is(base::DeadlineExceeded())) {
      return Error::WithPayload("ilink: " + label + " client-side timeout: " + e.message(), TimeoutError{label}, e);
    }
    if (e.Is(httpx::ErrBodyTooLarge())) return Error::Wrap("ilink: " + label + " read body", e);
    return Error::Wrap("ilink: " + label + " transport error", e);
  }
  logger_->Debug("ilink response",
                 {{"label", label}, {"status", resp->status}, {"bytes", static_cast<int64_t>(resp->body.size())}});
  if (resp->status < 200 || resp->status > 299) return NewHTTPError(label, resp->status, std::move(resp->body));
  return std::move(resp->body);
}

base::Result<std::string> Client::postJSON(const base::Ctx& ctx, const std::string& base,
                                           const std::string& endpoint, OJson req,
                                           std::chrono::milliseconds deadline, const std::string& label) {
  OJson info = OJson::object();
  if (!channel_version_.empty()) info["channel_version"] = channel_version_;
  req["base_info"] = std::move(info);
  std::string body = base::EncodeJSON(req);
  return doHTTP(ctx, "POST", base, endpoint, body, tokenNow(), deadline, label);
}

base::Result<Json> Client::getJSON(const base::Ctx& ctx, const std::string& base, const std::string& endpoint,
                                   std::chrono::milliseconds deadline, const std::string& label) {
  base::Result<std::string> body = doHTTP(ctx, "GET", base, endpoint, "", "", deadline, label);
  if (!body.ok()) return body.error();
  base::Result<Json> v = base::ParseJSON(*body);
  if (!v.ok()) return Error::Wrap("ilink: unmarshal " + label, v.error());
  return std::move(*v);
}

// ---- updates ----

std::chrono::milliseconds SuggestedLongPoll(int64_t longpolling_timeout_ms) {
  if (longpolling_timeout_ms <= 0) return std::chrono::milliseconds(0);
  return std::clamp(std::chrono::milliseconds(longpolling_timeout_ms), kMinLongPoll, kMaxLongPoll);
}

base::Result<GetUpdatesResp> Client::GetUpdates(const base::Ctx& ctx, const std::string& cursor,
                                                std::chrono::milliseconds timeout) {
  std::string base, token;
  if (Error e = requireCredentials(&base, &token)) return e;
  OJson req = OJson::object();
  req["get_updates_buf"] = cursor;
  base::Result<std::string> body = postJSON(ctx, base, "ilink/bot/getupdates", std::move(req),
                                            timeout.count() > 0 ? timeout : long_poll_timeout_, "getupdates");
  if (!body.ok()) {
    if (IsTimeoutError(body.error())) {
      logger_->Debug("ilink getupdates long-poll timed out, retrying");
      GetUpdatesResp empty;
      empty.get_updates_buf = cursor;
      return empty;
    }
    return body.error();
  }
  GetUpdatesResp out;
  base::Result<Json> v = base::ParseJSON(*body);
  if (!v.ok()) return Error::Wrap("ilink: unmarshal getupdates", v.error());
  if (Error e = DecodeGetUpdatesResp(*v, &out)) return Error::Wrap("ilink: unmarshal getupdates", e);
  if (out.errcode == kErrcodeSessionTimeout) {
    return Error::WithCause(ErrBotSessionTimeout().message() + ": " + out.errmsg, ErrBotSessionTimeout());
  }
  for (const std::string& why : out.dropped) {
    logger_->Warn("ilink getupdates: dropped an undecodable message", {{"err", why}});
  }
  if (out.ret != 0 || out.errcode != 0) {
    return Error::New("ilink: getupdates ret=" + std::to_string(out.ret) + " errcode=" +
                      std::to_string(out.errcode) + " errmsg=" + base::Quote(out.errmsg));
  }
  return out;
}

// ---- text ----

namespace {

base::Result<std::string> GenerateClientID() {
  base::Result<std::string> r = RandomBytes(12);
  if (!r.ok()) return Error::Wrap("ilink: generate client_id", r.error());
  return "orlix-wechat-" + HexEncode(*r);
}

}  // namespace

base::Result<std::string> Client::sendSingleItem(const base::Ctx& ctx, const std::string& peer, MessageItem item,
                                                 const std::string& context_token) {
  std::string base, token;
  if (Error e = requireCredentials(&base, &token)) return e;
  base::Result<std::string> id = GenerateClientID();
  if (!id.ok()) return id.error();
  WeixinMessage msg;
  msg.to_user_id = peer;
  msg.client_id = *id;
  msg.message_type = 2;
  msg.message_state = 2;
  if (item.type != 0) msg.item_list.push_back(std::move(item));
  msg.context_token = context_token;
  OJson req = OJson::object();
  req["msg"] = EncodeWeixinMessage(msg);
  base::Result<std::string> body = postJSON(ctx, base, "ilink/bot/sendmessage", std::move(req), api_timeout_,
                                            "sendmessage");
  if (!body.ok()) return body.error();
  if (Error e = checkSendAnswer(*body)) return e;
  return *id;
}

// The platform answers a refused send with HTTP 200 and a non-zero "ret" or
// "errcode"; such a message was not delivered. An empty or non-object body
// carries no refusal.
Error Client::checkSendAnswer(const std::string& body) const {
  if (body.empty()) return Error();
  base::Result<Json> v = base::ParseJSON(body);
  if (!v.ok() || !v->is_object()) return Error();
  int64_t ret = 0, errcode = 0;
  std::string errmsg;
  if (base::GetInt64(*v, "ret", &ret) || base::GetInt64(*v, "errcode", &errcode)) {
    return Error::New("ilink: unmarshal sendmessage: ret and errcode must be integers");
  }
  (void)base::GetString(*v, "errmsg", &errmsg);
  if (errcode == kErrcodeSessionTimeout || ret == kErrcodeSessionTimeout) {
    return Error::WithCause(ErrBotSessionTimeout().message() + ": " + errmsg, ErrBotSessionTimeout());
  }
  if (ret == 0 && errcode == 0) return Error();
  logger_->Warn("ilink sendmessage refused", {{"ret", ret}, {"errcode", errcode}, {"errmsg", errmsg}});
  return Error::New("ilink: sendmessage ret=" + std::to_string(ret) + " errcode=" + std::to_string(errcode) +
                    " errmsg=" + base::Quote(errmsg));
}

base::Result<std::string> Client::SendText(const base::Ctx& ctx, const std::string& peer, const std::string& text,
                                           const std::string& context_token) {
  if (peer.empty()) return Error::New("ilink: SendText: PeerUserID required");
  MessageItem item;
  if (!text.empty()) {
    item.type = kItemText;
    item.text_item = TextItem{text};
  }
  return sendSingleItem(ctx, peer, std::move(item), context_token);
}

// ---- typing ----

base::Result<std::string> Client::typingTicket(const base::Ctx& ctx, const std::string& peer,
                                               const std::string& context_token) {
  {
    std::lock_guard<std::mutex> lock(typing_mu_);
    auto it = typing_tickets_.find(peer);
    if (it != typing_tickets_.end()) return it->second;
  }
  std::string base, token;
  if (Error e = requireCredentials(&base, &token)) return e;
  OJson req = OJson::object();
  req["ilink_user_id"] = peer;
  if (!context_token.empty()) req["context_token"] = context_token;
  base::Result<std::string> body = postJSON(ctx, base, "ilink/bot/getconfig", std::move(req), api_timeout_,
                                            "getconfig");
  if (!body.ok()) return body.error();
  base::Result<Json> v = base::ParseJSON(*body);
  if (!v.ok()) return Error::Wrap("ilink: unmarshal getconfig", v.error());
  GetConfigResp resp;
  if (Error e = DecodeGetConfigResp(*v, &resp)) return Error::Wrap("ilink: unmarshal getconfig", e);
  if (resp.typing_ticket.empty()) {
    return Error::New("ilink: getconfig: empty typing_ticket (ret=" + std::to_string(resp.ret) + " " + resp.errmsg +
                      ")");
  }
  std::lock_guard<std::mutex> lock(typing_mu_);
  typing_tickets_[peer] = resp.typing_ticket;
  return resp.typing_ticket;
}

void Client::invalidateTypingTicket(const std::string& peer) {
  std::lock_guard<std::mutex> lock(typing_mu_);
  typing_tickets_.erase(peer);
}

base::Error Client::SendTyping(const base::Ctx& ctx, const std::string& peer, const std::string& context_token,
                               bool typing) {
  if (peer.empty()) return Error::New("ilink: SendTyping: peerUserID required");
  std::string base, token;
  if (Error e = requireCredentials(&base, &token)) return e;
  base::Result<std::string> ticket = typingTicket(ctx, peer, context_token);
  if (!ticket.ok()) return ticket.error();
  OJson req = OJson::object();
  req["ilink_user_id"] = peer;
  req["typing_ticket"] = *ticket;
  req["status"] = typing ? 1 : 2;
  base::Result<std::string> body = postJSON(ctx, base, "ilink/bot/sendtyping", std::move(req), api_timeout_,
                                            "sendtyping");
  if (!body.ok()) {
    invalidateTypingTicket(peer);
    return body.error();
  }
  return Error();
}

}  // namespace parleyd::ilink
