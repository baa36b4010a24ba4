#include "parleyd/transport/telegram/bot_api.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/fd.h"
#include "base/text.h"

namespace parleyd::telegram {

namespace {

using base::Error;

constexpr auto kHTTPTimeout = std::chrono::milliseconds(65000);
constexpr const char* kMask = "<redacted>";

Error NotAnObject(const Json& j, const char* what) {
  return Error::New(std::string("json: cannot unmarshal ") + j.type_name() + " into " + what);
}

}  // namespace

// ---- decoding ---------------------------------------------------------------------

Error DecodeUser(const Json& j, tgUser* out) {
  if (!j.is_object()) return NotAnObject(j, "user");
  if (Error e = base::GetInt64(j, "id", &out->id)) return e;
  if (Error e = base::GetBool(j, "is_bot", &out->is_bot)) return e;
  return base::GetString(j, "username", &out->username);
}

Error DecodeMessage(const Json& j, tgMessage* m) {
  if (!j.is_object()) return NotAnObject(j, "message");
  if (Error e = base::GetInt64(j, "message_id", &m->message_id)) return e;
  const Json* obj = nullptr;
  if (Error e = base::GetObject(j, "from", &obj)) return e;
  if (obj) {
    tgUser u;
    if (Error e = DecodeUser(*obj, &u)) return e;
    m->from = u;
  }
  if (Error e = base::GetObject(j, "chat", &obj)) return e;
  if (obj) {
    if (Error e = base::GetInt64(*obj, "id", &m->chat.id)) return e;
    if (Error e = base::GetString(*obj, "type", &m->chat.type)) return e;
  }
  if (Error e = base::GetString(j, "text", &m->text)) return e;
  if (Error e = base::GetString(j, "caption", &m->caption)) return e;
  if (Error e = base::GetObject(j, "reply_to_message", &obj)) return e;
  if (obj) {
    auto reply = std::make_shared<tgMessage>();
    if (Error e = DecodeMessage(*obj, reply.get())) return e;
    m->reply_to_message = std::move(reply);
  }
  const Json* photos = base::FindMember(j, "photo");
  if (photos && !photos->is_null()) {
    if (!photos->is_array()) return NotAnObject(*photos, "field \"photo\" of type []photoSize");
    for (const Json& p : *photos) {
      if (!p.is_object()) return NotAnObject(p, "photoSize");
      photoSize s;
      if (Error e = base::GetString(p, "file_id", &s.file_id)) return e;
      if (Error e = base::GetInt(p, "width", &s.width)) return e;
      if (Error e = base::GetInt(p, "height", &s.height)) return e;
      m->photo.push_back(std::move(s));
    }
  }
  if (Error e = base::GetObject(j, "document", &obj)) return e;
  if (obj) {
    tgDocument doc;
    if (Error e = base::GetString(*obj, "file_id", &doc.file_id)) return e;
    if (Error e = base::GetString(*obj, "file_name", &doc.file_name)) return e;
    m->document = std::move(doc);
  }
  if (Error e = base::GetObject(j, "voice", &obj)) return e;
  if (obj) {
    std::string id;
    if (Error e = base::GetString(*obj, "file_id", &id)) return e;
    m->voice_file_id = std::move(id);
  }
  return Error();
}

Error DecodeUpdate(const Json& j, update* u) {
  if (!j.is_object()) return NotAnObject(j, "update");
  if (Error e = base::GetInt64(j, "update_id", &u->update_id)) return e;
  const Json* obj = nullptr;
  if (Error e = base::GetObject(j, "message", &obj)) return e;
  if (obj) {
    auto m = std::make_shared<tgMessage>();
    if (Error e = DecodeMessage(*obj, m.get())) return e;
    u->message = std::move(m);
  }
  if (Error e = base::GetObject(j, "callback_query", &obj)) return e;
  if (obj) {
    auto q = std::make_shared<callbackQuery>();
    if (Error e = base::GetString(*obj, "id", &q->id)) return e;
    const Json* sub = nullptr;
    if (Error e = base::GetObject(*obj, "from", &sub)) return e;
    if (sub) {
      if (Error e = DecodeUser(*sub, &q->from)) return e;
    }
    if (Error e = base::GetObject(*obj, "message", &sub)) return e;
    if (sub) {
      auto m = std::make_shared<tgMessage>();
      if (Error e = DecodeMessage(*sub, m.get())) return e;
      q->message = std::move(m);
    }
    if (Error e = base::GetString(*obj, "data", &q->data)) return e;
    u->callback_query = std::move(q);
  }
  return Error();
}

// ---- small helpers ----------------------------------------------------------------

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

// ---- the client -------------------------------------------------------------------

BotAPI::BotAPI(std::string base_url, std::string token)
    : http_(httpx::ClientOptions{.timeout = kHTTPTimeout, .max_body = kMaxDownloadBytes}),
      base_(std::move(base_url)),
      token_(std::move(token)) {}

// Replaces the token in an error's text; the chain's cancellation sentinel and
// API payload stay reachable.
Error BotAPI::Mask(const Error& e) const {
  if (!e || e.message().find(token_) == std::string::npos) return e;
  std::string text = e.message();
  for (size_t pos = 0; (pos = text.find(token_, pos)) != std::string::npos;) {
    text.replace(pos, token_.size(), kMask);
    pos += std::string_view(kMask).size();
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

std::string BotAPI::MethodURL(const std::string& method) const { return base_ + "/bot" + token_ + "/" + method; }

Error BotAPI::Interpret(const std::string& method, const httpx::Response& resp, Json* result, int* status) const {
  const std::string prefix = "telegram " + method;
  if (status) *status = resp.status;
  auto parsed = base::ParseJSON(resp.body);
  if (!parsed.ok() || !parsed->is_object()) {
    return Error::Wrap(prefix + ": decode",
                       Error::New("invalid JSON in HTTP " + std::to_string(resp.status) + " response"));
  }
  Json& env = *parsed;
  bool ok = false;
  int code = 0;
  std::string description;
  Error de = base::GetBool(env, "ok", &ok);
  if (!de) de = base::GetInt(env, "error_code", &code);
  if (!de) de = base::GetString(env, "description", &description);
  if (de) return Error::Wrap(prefix + ": decode", de);
  if (!ok) {
    if (code == 0) code = resp.status;
    APIError api{code, description};
    Error inner = Error::WithPayload("api error " + std::to_string(code) + ": " + description, api);
    return Mask(Error::Wrap(prefix, inner));
  }
  if (result) {
    auto it = env.find("result");
    if (it != env.end()) *result = std::move(*it);
  }
  return Error();
}

Error BotAPI::Call(const base::Ctx& ctx, const std::string& method, const Json& params, Json* result,
                   int* status) const {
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
  auto resp = http_.Do(ctx, req);
  if (!resp.ok()) return Mask(Error::Wrap(prefix, resp.error()));
  return Interpret(method, *resp, result, status);
}

Error BotAPI::Upload(const base::Ctx& ctx, const std::string& method, const std::string& field,
                     const std::string& chat_id, const std::string& path, const std::string& caption,
                     Json* result) const {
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
  auto resp = http_.Do(ctx, req);
  if (!resp.ok()) return Mask(Error::Wrap(prefix, resp.error()));
  return Interpret(method, *resp, result, nullptr);
}

base::Result<std::string> BotAPI::Download(const base::Ctx& ctx, const std::string& file_path) const {
  httpx::Request req;
  req.method = "GET";
  req.url = base_ + "/file/bot" + token_ + "/" + file_path;
  req.max_body = kMaxDownloadBytes;
  auto resp = http_.Do(ctx, req);
  if (!resp.ok()) {
    if (resp.error().Is(httpx::ErrBodyTooLarge())) {
      return Error::New("telegram download: file exceeds " + std::to_string(kMaxDownloadBytes) + "-byte cap");
    }
    return Mask(Error::Wrap("telegram download", resp.error()));
  }
  if (resp->status != 200) return Error::New("telegram download: http " + std::to_string(resp->status));
  return std::move(resp->body);
}

}  // namespace parleyd::telegram
