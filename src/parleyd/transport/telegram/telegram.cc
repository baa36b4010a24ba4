#include "parleyd/transport/telegram/telegram.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <tuple>

#include "base/fd.h"
#include "base/text.h"
#include "parleyd/transport/inbox/inbox.h"

namespace parleyd::telegram {

namespace {

using base::Error;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kHTTPTimeout = std::chrono::milliseconds(65000);
constexpr int kPollTimeoutSeconds = 50;
constexpr auto kConfirmTimeout = std::chrono::milliseconds(1000);
constexpr const char* kNoInboxNotice = "当前未配置附件收件目录，图片/文件/语音已被忽略，请发送文字。";

// ---- Bot API records ---------------------------------------------------------

struct tgUser {
  int64_t id = 0;
  bool is_bot = false;
  std::string username;
};

struct tgChat {
  int64_t id = 0;
  std::string type;
};

struct photoSize {
  std::string file_id;
  int64_t width = 0;
  int64_t height = 0;
};

struct tgDocument {
  std::string file_id;
  std::string file_name;
};

struct tgMessage {
  int64_t message_id = 0;
  std::optional<tgUser> from;
  tgChat chat;
  std::string text;
  std::string caption;
  std::shared_ptr<tgMessage> reply_to_message;
  std::vector<photoSize> photo;
  std::optional<tgDocument> document;
  std::optional<std::string> voice_file_id;
};

struct callbackQuery {
  std::string id;
  tgUser from;
  std::shared_ptr<tgMessage> message;
  std::string data;
};

struct update {
  int64_t update_id = 0;
  std::shared_ptr<tgMessage> message;
  std::shared_ptr<callbackQuery> callback_query;
};

// Decoding throws nlohmann exceptions on type mismatches; callers catch them.
template <typename T>
void Opt(const Json& o, const char* key, T& out) {
  auto it = o.find(key);
  if (it != o.end() && !it->is_null()) it->get_to(out);
}

const Json* Obj(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  if (!it->is_object()) throw Json::type_error::create(302, std::string(key) + " is not an object", nullptr);
  return &*it;
}

tgUser DecodeUser(const Json& j) {
  tgUser u;
  Opt(j, "id", u.id);
  Opt(j, "is_bot", u.is_bot);
  Opt(j, "username", u.username);
  return u;
}

tgMessage DecodeMessage(const Json& j) {
  tgMessage m;
  Opt(j, "message_id", m.message_id);
  if (const Json* f = Obj(j, "from")) m.from = DecodeUser(*f);
  if (const Json* c = Obj(j, "chat")) {
    Opt(*c, "id", m.chat.id);
    Opt(*c, "type", m.chat.type);
  }
  Opt(j, "text", m.text);
  Opt(j, "caption", m.caption);
  if (const Json* r = Obj(j, "reply_to_message")) m.reply_to_message = std::make_shared<tgMessage>(DecodeMessage(*r));
  auto photos = j.find("photo");
  if (photos != j.end() && photos->is_array()) {
    for (const Json& p : *photos) {
      photoSize s;
      Opt(p, "file_id", s.file_id);
      Opt(p, "width", s.width);
      Opt(p, "height", s.height);
      m.photo.push_back(s);
    }
  }
  if (const Json* d = Obj(j, "document")) {
    tgDocument doc;
    Opt(*d, "file_id", doc.file_id);
    Opt(*d, "file_name", doc.file_name);
    m.document = doc;
  }
  if (const Json* v = Obj(j, "voice")) {
    std::string id;
    Opt(*v, "file_id", id);
    m.voice_file_id = id;
  }
  return m;
}

update DecodeUpdate(const Json& j) {
  update u;
  Opt(j, "update_id", u.update_id);
  if (const Json* m = Obj(j, "message")) u.message = std::make_shared<tgMessage>(DecodeMessage(*m));
  if (const Json* q = Obj(j, "callback_query")) {
    auto cq = std::make_shared<callbackQuery>();
    Opt(*q, "id", cq->id);
    if (const Json* f = Obj(*q, "from")) cq->from = DecodeUser(*f);
    if (const Json* m = Obj(*q, "message")) cq->message = std::make_shared<tgMessage>(DecodeMessage(*m));
    Opt(*q, "data", cq->data);
    u.callback_query = cq;
  }
  return u;
}

// ---- small helpers -------------------------------------------------------------

// Go's strconv.ParseInt(s, 10, 64) with its error texts.
Error ParseInt64(const std::string& s, int64_t* out) {
  const char* first = s.data();
  const char* last = s.data() + s.size();
  if (!s.empty() && s[0] == '+') first++;
  auto [p, ec] = std::from_chars(first, last, *out);
  if (s.empty() || first == last || (first != s.data() && *first == '-')) {
    return Error::New("strconv.ParseInt: parsing " + base::Quote(s) + ": invalid syntax");
  }
  if (ec == std::errc::result_out_of_range) {
    return Error::New("strconv.ParseInt: parsing " + base::Quote(s) + ": value out of range");
  }
  if (ec != std::errc() || p != last) {
    return Error::New("strconv.ParseInt: parsing " + base::Quote(s) + ": invalid syntax");
  }
  return Error();
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Extension from the last "." after the last "/" (dot included), or "".
std::string Ext(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return std::string(name.substr(dot));
}

std::string AsciiLowerStr(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool Contains(const std::string& s, std::string_view sub) { return s.find(sub) != std::string::npos; }

const APIError* AsAPIError(const Error& e) { return e.As<APIError>(); }

bool DescriptionContains(const Error& e, std::string_view what) {
  const APIError* a = AsAPIError(e);
  return a && Contains(a->description, what);
}

}  // namespace

// ---- Markdown to HTML --------------------------------------------------------

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

void WriteInline(std::string& out, std::string_view s);

// A "[label](url)" link starting at s[0] == '['.
bool ParseLink(std::string_view s, std::string_view* label, std::string_view* url, size_t* consumed) {
  size_t close = s.find(']');
  if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != '(') return false;
  size_t paren = s.find(')', close + 2);
  if (paren == std::string_view::npos || paren == close + 2) return false;
  *label = s.substr(1, close - 1);
  *url = s.substr(close + 2, paren - close - 2);
  *consumed = paren + 1;
  return true;
}

void WriteInline(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '`') {
      size_t end = s.find('`', i + 1);
      if (end != std::string_view::npos) {
        out += "<code>";
        out += EscapeHTML(s.substr(i + 1, end - i - 1));
        out += "</code>";
        i = end + 1;
        continue;
      }
    } else if (c == '*' && i + 1 < s.size() && s[i + 1] == '*') {
      size_t end = s.find("**", i + 2);
      if (end != std::string_view::npos) {
        out += "<b>";
        WriteInline(out, s.substr(i + 2, end - i - 2));
        out += "</b>";
        i = end + 2;
        continue;
      }
    } else if (c == '*') {
      size_t end = s.find('*', i + 1);
      if (end != std::string_view::npos && end != i + 1) {
        out += "<i>";
        WriteInline(out, s.substr(i + 1, end - i - 1));
        out += "</i>";
        i = end + 1;
        continue;
      }
    } else if (c == '[') {
      std::string_view label, url;
      size_t consumed = 0;
      if (ParseLink(s.substr(i), &label, &url, &consumed)) {
        out += "<a href=\"";
        out += EscapeHTML(url);
        out += "\">";
        WriteInline(out, label);
        out += "</a>";
        i += consumed;
        continue;
      }
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
    i++;
  }
}

void WriteFence(std::string& out, std::string_view body) {
  std::string_view lang;
  size_t nl = body.find('\n');
  if (nl != std::string_view::npos) {
    std::string_view first = base::TrimSpace(body.substr(0, nl));
    if (first.find(' ') == std::string_view::npos && first.find('\t') == std::string_view::npos) {
      lang = first;
      body = body.substr(nl + 1);
    }
  }
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  if (!lang.empty()) {
    out += "<pre><code class=\"language-";
    out += EscapeHTML(lang);
    out += "\">";
    out += EscapeHTML(body);
    out += "</code></pre>";
  } else {
    out += "<pre>";
    out += EscapeHTML(body);
    out += "</pre>";
  }
}

}  // namespace

std::string MarkdownToHTML(std::string_view md) {
  std::string out;
  out.reserve(md.size() + md.size() / 8);
  for (;;) {
    size_t open = md.find("```");
    if (open == std::string_view::npos) {
      WriteInline(out, md);
      return out;
    }
    WriteInline(out, md.substr(0, open));
    size_t close = md.find("```", open + 3);
    if (close == std::string_view::npos) {
      WriteFence(out, md.substr(open + 3));
      return out;
    }
    WriteFence(out, md.substr(open + 3, close - open - 3));
    md = md.substr(close + 3);
  }
}

std::optional<std::string> StripBotMention(std::string_view text, std::string_view username) {
  if (username.empty()) return std::nullopt;
  const std::string lower = AsciiLowerStr(text);
  const std::string needle = "@" + AsciiLowerStr(username);
  if (!Contains(lower, needle)) return std::nullopt;
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = lower.find(needle, pos);
    if (hit == std::string::npos) break;
    out.append(text.substr(pos, hit - pos));
    pos = hit + needle.size();
  }
  out.append(text.substr(pos));
  return std::string(base::TrimSpace(out));
}

std::optional<Json> BuildInlineKeyboard(const std::vector<std::vector<transport::Button>>& rows) {
  Json out_rows = Json::array();
  for (const auto& row : rows) {
    if (row.empty()) continue;
    Json r = Json::array();
    for (const auto& b : row) {
      std::string value = b.Value.size() > 64 ? b.Value.substr(0, base::Utf8CutPoint(b.Value, 64)) : b.Value;
      r.push_back(Json{{"text", b.Text}, {"callback_data", value}});
    }
    out_rows.push_back(std::move(r));
  }
  if (out_rows.empty()) return std::nullopt;
  return Json{{"inline_keyboard", std::move(out_rows)}};
}

// ---- API client ------------------------------------------------------------------

struct Transport::Impl {
  httpx::Client http;
  std::string base;
  std::string token;
  std::set<int64_t> allowed;

  Impl(std::string base_url, std::string bot_token)
      : http(httpx::ClientOptions{.timeout = kHTTPTimeout, .max_body = kMaxDownloadBytes}),
        base(std::move(base_url)),
        token(std::move(bot_token)) {}

  // Replaces the token in an error's text; the chain's cancellation sentinel
  // and API payload stay reachable.
  Error Mask(const Error& e) const {
    if (!e || !Contains(e.message(), token)) return e;
    std::string text = e.message();
    size_t pos = 0;
    while ((pos = text.find(token, pos)) != std::string::npos) {
      text.replace(pos, token.size(), "<redacted>");
      pos += 10;
    }
    Error cause;
    if (e.Is(base::DeadlineExceeded())) {
      cause = base::DeadlineExceeded();
    } else if (e.Is(base::Canceled())) {
      cause = base::Canceled();
    }
    if (const APIError* a = e.As<APIError>()) return Error::WithPayload(text, *a, cause);
    return Error::WithCause(text, cause);
  }

  std::string MethodURL(const std::string& method) const { return base + "/bot" + token + "/" + method; }

  // Decodes a Bot API answer (whatever the HTTP status) into *result.
  Error Interpret(const std::string& method, const httpx::Response& resp, Json* result) const {
    const std::string prefix = "telegram " + method;
    Json env = Json::parse(resp.body, nullptr, false);
    if (env.is_discarded() || !env.is_object()) {
      return Error::Wrap(prefix + ": decode",
                         Error::New("invalid JSON in HTTP " + std::to_string(resp.status) + " response"));
    }
    bool ok = false;
    int code = 0;
    std::string description;
    try {
      Opt(env, "ok", ok);
      Opt(env, "error_code", code);
      Opt(env, "description", description);
    } catch (const Json::exception& ex) {
      return Error::Wrap(prefix + ": decode", Error::New(ex.what()));
    }
    if (!ok) {
      if (code == 0) code = resp.status;
      APIError api{code, description};
      Error inner = Error::WithPayload("api error " + std::to_string(code) + ": " + description, api);
      return Mask(Error::Wrap(prefix, inner));
    }
    if (result) {
      auto it = env.find("result");
      if (it != env.end()) *result = *it;
    }
    return Error();
  }

  Error Call(const base::Ctx& ctx, const std::string& method, const Json& params, Json* result,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) const {
    const std::string prefix = "telegram " + method;
    std::string body;
    try {
      body = params.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const Json::exception& ex) {
      return Error::Wrap(prefix + ": encode", Error::New(ex.what()));
    }
    httpx::Request req;
    req.method = "POST";
    req.url = MethodURL(method);
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(body);
    req.timeout = timeout;
    auto resp = http.Do(ctx, req);
    if (!resp.ok()) return Mask(Error::Wrap(prefix, resp.error()));
    return Interpret(method, *resp, result);
  }

  // Multipart upload of one local file.
  Error Upload(const base::Ctx& ctx, const std::string& method, const std::string& field, const std::string& chat_id,
               const std::string& path, const std::string& caption, Json* result) const {
    const std::string prefix = "telegram " + method;
    std::string data;
    {
      base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd.valid()) return Error::Wrap(prefix, Error::Wrap("open attachment", base::SysError("open " + path, errno)));
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::Wrap(prefix, Error::Wrap("read attachment", base::SysError("read " + path, errno)));
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
    }
    httpx::Multipart form;
    form.AddField("chat_id", chat_id);
    if (!caption.empty()) form.AddField("caption", caption);
    form.AddFile(field, BaseName(path), std::move(data), "application/octet-stream");
    httpx::Request req;
    req.method = "POST";
    req.url = MethodURL(method);
    req.multipart = std::move(form);
    auto resp = http.Do(ctx, req);
    if (!resp.ok()) return Mask(Error::Wrap(prefix, resp.error()));
    return Interpret(method, *resp, result);
  }

  base::Result<std::string> Download(const base::Ctx& ctx, const std::string& file_path) const {
    httpx::Request req;
    req.method = "GET";
    req.url = base + "/file/bot" + token + "/" + file_path;
    req.max_body = kMaxDownloadBytes;
    auto resp = http.Do(ctx, req);
    if (!resp.ok()) {
      if (resp.error().Is(httpx::ErrBodyTooLarge())) {
        return Error::New("telegram download: file exceeds " + std::to_string(kMaxDownloadBytes) + "-byte cap");
      }
      return Mask(Error::Wrap("telegram download", resp.error()));
    }
    if (resp->status != 200) return Error::New("telegram download: http " + std::to_string(resp->status));
    return std::move(resp->body);
  }
};

// ---- Transport -------------------------------------------------------------------

base::Result<std::shared_ptr<Transport>> Transport::New(Options opts) {
  if (opts.BotToken.empty()) return Error::New("telegram transport: BotToken is required");
  return std::shared_ptr<Transport>(new Transport(std::move(opts)));
}

Transport::Transport(Options opts) : opts_(std::move(opts)) {
  std::string base_url = opts_.BaseURL.empty() ? std::string(kDefaultBaseURL) : opts_.BaseURL;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  impl_ = std::make_unique<Impl>(base_url, opts_.BotToken);
  impl_->allowed.insert(opts_.AllowedUserIDs.begin(), opts_.AllowedUserIDs.end());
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
  c.MaxMessageLength = 4096;
  c.DeferUntilTurnEnd = false;
  return c;
}

base::Error Transport::Stop() {
  closed_.store(true);
  fire_done_();
  return Error();
}

namespace {

// Sends text with parse_mode HTML; on "can't parse entities" repeats the call
// once with the unconverted text and no parse mode.
template <typename CallFn>
Error CallWithFallback(const std::string& markdown, Json params, CallFn call) {
  params["text"] = MarkdownToHTML(markdown);
  params["parse_mode"] = "HTML";
  Error e = call(params);
  if (e && DescriptionContains(e, "can't parse entities")) {
    params["text"] = markdown;
    params.erase("parse_mode");
    e = call(params);
  }
  return e;
}

std::string MessageIDOf(const Json& result) {
  int64_t id = 0;
  if (result.is_object()) {
    auto it = result.find("message_id");
    if (it != result.end() && it->is_number_integer()) id = it->get<int64_t>();
  }
  return std::to_string(id);
}

}  // namespace

base::Result<std::string> Transport::SendMessage(const base::Ctx& ctx, const std::string& chat_id,
                                                 const transport::OutboundMessage& msg) {
  Json params = {{"chat_id", chat_id}};
  int64_t reply_to = 0;
  if (!msg.ReplyToID.empty() && !ParseInt64(msg.ReplyToID, &reply_to)) {
    params["reply_parameters"] = Json{{"message_id", reply_to}};
  }
  if (auto kb = BuildInlineKeyboard(msg.Buttons)) params["reply_markup"] = *kb;
  Json result;
  Error e = CallWithFallback(msg.Text, params, [&](const Json& p) { return impl_->Call(ctx, "sendMessage", p, &result); });
  if (e) return Error::Wrap("telegram send", e);
  return MessageIDOf(result);
}

base::Error Transport::EditMessage(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                                   const transport::OutboundMessage& msg) {
  int64_t id = 0;
  if (Error pe = ParseInt64(message_id, &id)) {
    return Error::Wrap("telegram edit: bad message id " + base::Quote(message_id), pe);
  }
  Json params = {{"chat_id", chat_id}, {"message_id", id}};
  if (auto kb = BuildInlineKeyboard(msg.Buttons)) params["reply_markup"] = *kb;
  Error e =
      CallWithFallback(msg.Text, params, [&](const Json& p) { return impl_->Call(ctx, "editMessageText", p, nullptr); });
  if (e && DescriptionContains(e, "message is not modified")) return Error();
  if (e) return Error::Wrap("telegram edit", e);
  return Error();
}

base::Error Transport::DeleteMessage(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id) {
  int64_t id = 0;
  if (Error pe = ParseInt64(message_id, &id)) {
    return Error::Wrap("telegram delete: bad message id " + base::Quote(message_id), pe);
  }
  Error e = impl_->Call(ctx, "deleteMessage", Json{{"chat_id", chat_id}, {"message_id", id}}, nullptr);
  if (e) return Error::Wrap("telegram delete", e);
  return Error();
}

base::Error Transport::EndStream(const base::Ctx&, const std::string&, const std::string&) { return Error(); }

base::Error Transport::ShowTyping(const base::Ctx& ctx, const std::string& chat_id) {
  Error e = impl_->Call(ctx, "sendChatAction", Json{{"chat_id", chat_id}, {"action", "typing"}}, nullptr);
  if (e) return Error::Wrap("telegram typing", e);
  return Error();
}

base::Result<std::string> Transport::SendAttachment(const base::Ctx& ctx, const std::string& chat_id,
                                                    const transport::OutboundAttachment& att) {
  if (chat_id.empty()) return Error::New("telegram: chatID required");
  if (att.Path.empty()) return Error::New("telegram: attachment path required");
  const bool image = att.Kind == transport::kAttachmentImage;
  Json result;
  Error e = impl_->Upload(ctx, image ? "sendPhoto" : "sendDocument", image ? "photo" : "document", chat_id, att.Path,
                          att.Caption, &result);
  if (e) return e;
  return MessageIDOf(result);
}

base::Error Transport::AddReaction(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                                   const std::string& emoji) {
  int64_t id = 0;
  if (Error pe = ParseInt64(message_id, &id)) {
    return Error::Wrap("telegram reaction: bad message id " + base::Quote(message_id), pe);
  }
  Json reaction = Json::array({Json{{"type", "emoji"}, {"emoji", emoji}}});
  Error e = impl_->Call(ctx, "setMessageReaction", Json{{"chat_id", chat_id}, {"message_id", id}, {"reaction", reaction}},
                        nullptr);
  if (e) return Error::Wrap("telegram reaction", e);
  return Error();
}

base::Error Transport::RemoveReaction(const base::Ctx& ctx, const std::string& chat_id, const std::string& message_id,
                                      const std::string&) {
  int64_t id = 0;
  if (Error pe = ParseInt64(message_id, &id)) {
    return Error::Wrap("telegram reaction: bad message id " + base::Quote(message_id), pe);
  }
  Error e = impl_->Call(ctx, "setMessageReaction",
                        Json{{"chat_id", chat_id}, {"message_id", id}, {"reaction", Json::array()}}, nullptr);
  if (e) return Error::Wrap("telegram reaction", e);
  return Error();
}

// ---- update loop -------------------------------------------------------------------

namespace {

struct Collected {
  bool present = false;  // the message carried a medium we consider
  std::optional<transport::Attachment> stored;
};

// A 401 or 404 answer to getMe: the token is revoked or invalid (or the base
// URL is wrong); retrying cannot help.
bool PermanentGetMeFailure(const Error& e) {
  const APIError* a = e.As<APIError>();
  return a && (a->code == 401 || a->code == 404);
}

}  // namespace

base::Error Transport::Start(const base::Ctx& parent, transport::MessageHandler* handler) {
  if (closed_.load()) return Error::New("telegram: Start called after Stop");
  started_.store(true);
  base::Ctx ctx;
  base::CancelFunc cancel;
  std::tie(ctx, cancel) = base::WithCancel(parent);
  // Stop fires done_, which ends this Start.
  base::Subscription watcher = done_->OnCancel([cancel] { cancel(); });
  const Impl& api = *impl_;

  if (api.allowed.empty()) {
    opts_.Log("warn", "telegram allowlist is empty; messages from every sender are accepted",
              Json{{"channel", "telegram"}});
  }

  // getMe with back-off; 401/404 is final.
  auto delay = std::chrono::milliseconds(1000);
  for (;;) {
    Json me;
    Error e = api.Call(ctx, "getMe", Json::object(), &me);
    if (!e) {
      try {
        username_ = DecodeUser(me).username;
        break;
      } catch (const Json::exception& ex) {
        e = Error::Wrap("telegram getMe: decode result", Error::New(ex.what()));
      }
    }
    if (ctx->Done()) return ctx->Err();
    if (PermanentGetMeFailure(e)) {
      opts_.Log("error", "telegram bot token rejected", Json{{"channel", "telegram"}, {"err", e.message()}});
      return e;
    }
    opts_.Log("debug", "telegram getMe failed; retrying",
              Json{{"channel", "telegram"}, {"err", e.message()}, {"delay", base::FormatDuration(delay)}});
    if (Error se = base::SleepFor(ctx, delay)) return se;
    delay = std::min(delay * 2, std::chrono::milliseconds(30000));
  }

  int64_t offset = 0;
  int64_t confirmed = 0;  // the server has confirmed every update below this
  delay = std::chrono::milliseconds(1000);
  auto allowed = [&](int64_t user) { return api.allowed.empty() || api.allowed.count(user) > 0; };

  auto collect = [&](const tgMessage& m) -> Collected {
    Collected out;
    std::string file_id, name;
    std::string kind;
    if (!m.photo.empty()) {
      const photoSize* best = &m.photo[0];
      for (const auto& p : m.photo) {
        if (p.width * p.height > best->width * best->height) best = &p;
      }
      file_id = best->file_id;
      kind = transport::kAttachmentImage;
    } else if (m.document) {
      file_id = m.document->file_id;
      name = m.document->file_name;
      kind = transport::kAttachmentFile;
    } else if (m.voice_file_id) {
      file_id = *m.voice_file_id;
      name = "voice.ogg";
      kind = transport::kAttachmentFile;
    }
    if (file_id.empty()) return out;
    out.present = true;
    if (opts_.InboxDir.empty()) return out;

    Json file;
    Error e = api.Call(ctx, "getFile", Json{{"file_id", file_id}}, &file);
    std::string file_path;
    if (!e && file.is_object()) {
      auto it = file.find("file_path");
      if (it != file.end() && it->is_string()) file_path = it->get<std::string>();
    }
    if (e || file_path.empty()) {
      opts_.Log("debug", "telegram media skipped",
                Json{{"channel", "telegram"}, {"err", e ? e.message() : "telegram getFile: empty file_path for " + file_id}});
      return out;
    }
    auto data = api.Download(ctx, file_path);
    if (!data.ok()) {
      opts_.Log("debug", "telegram media skipped", Json{{"channel", "telegram"}, {"err", data.error().message()}});
      return out;
    }
    std::string file_name = inbox::SanitizeForFilename(std::to_string(m.message_id));
    std::string mime;
    if (kind == transport::kAttachmentImage) {
      std::string ext = inbox::GuessImageExt(*data);
      file_name += "-img" + ext;
      mime = inbox::MimeFromExt(ext);
    } else {
      file_name += "-" + inbox::SanitizeForFilename(name.empty() ? std::string("file.bin") : BaseName(name));
      mime = inbox::MimeFromExt(Ext(name));
    }
    auto path = inbox::Persist(opts_.InboxDir, file_name, *data);
    if (!path.ok()) {
      opts_.Log("debug", "telegram media skipped", Json{{"channel", "telegram"}, {"err", path.error().message()}});
      return out;
    }
    transport::Attachment att;
    att.Kind = kind;
    att.Name = BaseName(*path);
    att.MimeType = mime;
    att.URL = *path;
    out.stored = std::move(att);
    return out;
  };

  auto handle_message = [&](const tgMessage& m) {
    if (!m.from) return;
    std::string text = m.text.empty() ? m.caption : m.text;
    if (m.chat.type == "group" || m.chat.type == "supergroup") {
      auto stripped = StripBotMention(text, username_);
      if (!stripped) return;
      text = std::move(*stripped);
    } else if (m.chat.type != "private") {
      return;
    }
    if (!allowed(m.from->id)) return;
    Collected media = collect(m);
    if (media.present && opts_.InboxDir.empty()) {
      transport::OutboundMessage notice;
      notice.Text = kNoInboxNotice;
      (void)SendMessage(ctx, std::to_string(m.chat.id), notice);
    }
    if (text.empty() && !media.stored) return;
    transport::InboundMessage in;
    in.Platform = "telegram";
    in.ChatID = std::to_string(m.chat.id);
    in.UserID = std::to_string(m.from->id);
    in.MessageID = std::to_string(m.message_id);
    if (m.reply_to_message) in.ReplyToID = std::to_string(m.reply_to_message->message_id);
    in.Text = std::move(text);
    if (media.stored) in.Attachments.push_back(*media.stored);
    in.ReceivedAt = std::chrono::system_clock::now();
    in.Raw = m;
    (void)handler->HandleInbound(ctx, std::move(in));
  };

  auto handle_callback = [&](const callbackQuery& q) {
    (void)api.Call(ctx, "answerCallbackQuery", Json{{"callback_query_id", q.id}}, nullptr);
    if (!allowed(q.from.id)) return;
    transport::InboundMessage in;
    in.Platform = "telegram";
    if (q.message) {
      in.ChatID = std::to_string(q.message->chat.id);
      in.MessageID = std::to_string(q.message->message_id);
    } else {
      in.ChatID = std::to_string(q.from.id);
    }
    in.UserID = std::to_string(q.from.id);
    in.ActionID = q.id;
    in.Text = q.data;
    in.ReceivedAt = std::chrono::system_clock::now();
    in.Raw = q;
    (void)handler->HandleInbound(ctx, std::move(in));
  };

  const Json allowed_updates = Json::array({"message", "callback_query"});
  while (!ctx->Done()) {
    Json result;
    const int64_t sent_offset = offset;
    Error e = api.Call(ctx, "getUpdates",
                       Json{{"offset", offset}, {"timeout", kPollTimeoutSeconds}, {"allowed_updates", allowed_updates}},
                       &result);
    // Each update is decoded on its own: one that cannot be read is skipped
    // (its ID still advances the offset) instead of stalling the bot on a
    // batch that would fail again on every poll.
    std::vector<update> updates;
    if (!e && !result.is_array() && !result.is_null()) {
      e = Error::New("telegram getUpdates: decode result: result is not a list");
    }
    if (!e && result.is_array()) {
      for (const Json& raw : result) {
        try {
          updates.push_back(DecodeUpdate(raw));
        } catch (const Json::exception& ex) {
          update skipped;
          auto id = raw.is_object() ? raw.find("update_id") : raw.end();
          if (id == raw.end() || !id->is_number_integer()) continue;
          skipped.update_id = id->get<int64_t>();
          updates.push_back(skipped);
          opts_.Log("warn", "telegram update skipped",
                    Json{{"channel", "telegram"},
                         {"update_id", skipped.update_id},
                         {"err", "telegram getUpdates: decode result: " + std::string(ex.what())}});
        }
      }
    }
    if (e) {
      if (ctx->Done()) break;
      opts_.Log("debug", "telegram getUpdates failed; retrying",
                Json{{"channel", "telegram"}, {"err", e.message()}, {"delay", base::FormatDuration(delay)}});
      if (base::SleepFor(ctx, delay)) break;
      delay = std::min(delay * 2, std::chrono::milliseconds(30000));
      continue;
    }
    confirmed = std::max(confirmed, sent_offset);
    for (const update& u : updates) {
      if (ctx->Done()) break;  // deliver nothing after cancellation
      if (u.callback_query) {
        handle_callback(*u.callback_query);
      } else if (u.message) {
        handle_message(*u.message);
      }
      if (u.update_id >= offset) offset = u.update_id + 1;
    }
    delay = std::chrono::milliseconds(1000);
  }

  // Confirm the handled updates so that the next Start (a rebuilt transport
  // begins at offset 0) does not receive them again.
  if (offset > confirmed) {
    auto [cctx, ccancel] = base::WithTimeout(base::Background(), kConfirmTimeout);
    (void)api.Call(cctx, "getUpdates",
                   Json{{"offset", offset}, {"timeout", 0}, {"allowed_updates", allowed_updates}}, nullptr);
    ccancel();
  }
  return ctx->Err();
}

}  // namespace parleyd::telegram
