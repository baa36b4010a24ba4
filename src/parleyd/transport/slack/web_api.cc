#include "parleyd/transport/slack/web_api.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/fd.h"
#include "base/text.h"

namespace parleyd::slack {

namespace {

using base::Error;

constexpr const char* kMask = "<redacted>";

std::string TrimmedBase(const std::string& configured) {
  std::string url = configured.empty() ? std::string(kDefaultAPIBaseURL) : configured;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// "scheme://authority" of a URL in lower case, or "" when it has none.
std::string Origin(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  size_t end = url.find_first_of("/?#", sep + 3);
  std::string out(url.substr(0, end));
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Seconds of a Retry-After header (a decimal number); 1 when missing or bad.
std::chrono::seconds RetryAfter(const std::string& header) {
  std::string_view v = base::TrimSpace(header);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < 0) return std::chrono::seconds(1);
  return std::chrono::seconds(n);
}

Error ReadFileBytes(const std::string& path, std::string* out) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::SysError("open " + path, errno);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::SysError("read " + path, errno);
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(out->size()) > kMaxUploadBytes) return Error::New("file too large");
  }
  return Error();
}

std::string StringMember(const Json& j, const char* key) {
  std::string s;
  if (j.is_object()) (void)base::GetString(j, key, &s);
  return s;
}

}  // namespace

std::string FormEncode(const Params& params) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  auto append = [&](std::string_view s) {
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
  };
  for (size_t i = 0; i < params.size(); i++) {
    if (i) out.push_back('&');
    append(params[i].first);
    out.push_back('=');
    append(params[i].second);
  }
  return out;
}

WebAPI::WebAPI(WebAPIOptions opts)
    : opts_(std::move(opts)),
      base_(TrimmedBase(opts_.base_url)),
      http_(httpx::ClientOptions{.timeout = opts_.timeout, .max_body = kMaxDownloadBytes}) {
  if (!opts_.sleep) opts_.sleep = base::SleepFor;
}

// Replaces either token in an error's text; the cancellation sentinels and the
// payloads stay reachable.
Error WebAPI::Mask(const Error& e) const {
  if (!e) return e;
  std::string text = e.message();
  bool changed = false;
  for (const std::string* tok : {&opts_.bot_token, &opts_.app_token}) {
    if (tok->empty()) continue;
    for (size_t pos = 0; (pos = text.find(*tok, pos)) != std::string::npos;) {
      text.replace(pos, tok->size(), kMask);
      pos += std::string_view(kMask).size();
      changed = true;
    }
  }
  if (!changed) return e;
  Error cause;
  if (e.Is(base::DeadlineExceeded())) {
    cause = base::DeadlineExceeded();
  } else if (e.Is(base::Canceled())) {
    cause = base::Canceled();
  }
  if (const APIError* a = e.As<APIError>()) return Error::WithPayload(text, *a, cause);
  return Error::WithCause(text, cause);
}

bool WebAPI::TokenMayGoTo(const std::string& url) const {
  std::string origin = Origin(url);
  if (origin.empty()) return false;
  if (origin == Origin(base_)) return true;
  if (origin.rfind("https://", 0) != 0) return false;
  std::string host = origin.substr(8);
  if (size_t colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  if (size_t at = host.rfind('@'); at != std::string::npos) return false;
  return host == "slack.com" || EndsWith(host, ".slack.com") || host == "slack-gov.com" ||
         EndsWith(host, ".slack-gov.com");
}

Error WebAPI::Post(const base::Ctx& ctx, const std::string& method, const std::string& token, const Params& params,
                   Json* result) const {
  const std::string prefix = "slack " + method;
  httpx::Request req;
  req.method = "POST";
  req.url = base_ + "/" + method;
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.headers.emplace_back("Authorization", "Bearer " + token);
  req.body = FormEncode(params);
  for (int attempt = 0;; attempt++) {
    auto resp = http_.Do(ctx, req);
    if (!resp.ok()) return Mask(Error::Wrap(prefix, resp.error()));
    if (resp->status == 429) {
      auto wait = RetryAfter(resp->Header("Retry-After"));
      if (attempt >= opts_.rate_limit_retries || wait > opts_.max_retry_after) {
        return Error::WithPayload(prefix + ": rate limited, retry after " + std::to_string(wait.count()) + "s",
                                  RateLimited{wait});
      }
      if (Error e = opts_.sleep(ctx, wait)) return Error::Wrap(prefix, e);
      continue;
    }
    auto parsed = base::ParseJSON(resp->body);
    if (!parsed.ok() || !parsed->is_object()) {
      return Error::New(prefix + ": invalid JSON in HTTP " + std::to_string(resp->status) + " response");
    }
    bool ok = false;
    std::string code;
    Error de = base::GetBool(*parsed, "ok", &ok);
    if (!de) de = base::GetString(*parsed, "error", &code);
    if (de) return Error::Wrap(prefix + ": decode", de);
    if (!ok) {
      if (code.empty()) code = "HTTP " + std::to_string(resp->status);
      return Mask(Error::WithPayload(code, APIError{code}));
    }
    if (result) *result = std::move(*parsed);
    return Error();
  }
}

Error WebAPI::Call(const base::Ctx& ctx, const std::string& method, const Params& params, Json* result) const {
  return Post(ctx, method, opts_.bot_token, params, result);
}

base::Result<std::string> WebAPI::AuthTest(const base::Ctx& ctx) const {
  Json r;
  if (Error e = Call(ctx, "auth.test", {}, &r)) return e;
  std::string user;
  if (Error e = base::GetString(r, "user_id", &user)) return Error::Wrap("slack auth.test: decode", e);
  if (user.empty()) return Error::New("slack auth.test: answer without user_id");
  return user;
}

base::Result<std::string> WebAPI::PostMessage(const base::Ctx& ctx, const std::string& channel,
                                              const std::string& text, const std::string& thread_ts,
                                              const Json& blocks) const {
  Params p{{"channel", channel}, {"text", text}};
  if (!thread_ts.empty()) p.emplace_back("thread_ts", thread_ts);
  if (!blocks.is_null()) p.emplace_back("blocks", base::EncodeJSON(blocks));
  Json r;
  if (Error e = Call(ctx, "chat.postMessage", p, &r)) return e;
  return StringMember(r, "ts");
}

Error WebAPI::UpdateMessage(const base::Ctx& ctx, const std::string& channel, const std::string& ts,
                            const std::string& text, const Json& blocks) const {
  Params p{{"channel", channel}, {"ts", ts}, {"text", text}};
  // An edit without buttons clears the blocks a previous version carried.
  p.emplace_back("blocks", blocks.is_null() ? std::string("[]") : base::EncodeJSON(blocks));
  return Call(ctx, "chat.update", p, nullptr);
}

Error WebAPI::DeleteMessage(const base::Ctx& ctx, const std::string& channel, const std::string& ts) const {
  return Call(ctx, "chat.delete", {{"channel", channel}, {"ts", ts}}, nullptr);
}

Error WebAPI::AddReaction(const base::Ctx& ctx, const std::string& name, const std::string& channel,
                          const std::string& ts) const {
  return Call(ctx, "reactions.add", {{"name", name}, {"channel", channel}, {"timestamp", ts}}, nullptr);
}

Error WebAPI::RemoveReaction(const base::Ctx& ctx, const std::string& name, const std::string& channel,
                             const std::string& ts) const {
  return Call(ctx, "reactions.remove", {{"name", name}, {"channel", channel}, {"timestamp", ts}}, nullptr);
}

base::Result<std::string> WebAPI::UploadFile(const base::Ctx& ctx, const Upload& up) const {
  if (up.size <= 0) return Error::New("file is empty");
  if (up.size > kMaxUploadBytes) return Error::New("file too large");
  Json r;
  if (Error e = Call(ctx, "files.getUploadURLExternal",
                     {{"filename", up.filename}, {"length", std::to_string(up.size)}}, &r)) {
    return e;
  }
  const std::string upload_url = StringMember(r, "upload_url");
  const std::string file_id = StringMember(r, "file_id");
  if (upload_url.empty() || file_id.empty()) {
    return Error::New("slack files.getUploadURLExternal: answer without upload_url or file_id");
  }
  std::string data;
  if (Error e = ReadFileBytes(up.path, &data)) return e;
  httpx::Multipart form;
  form.AddFile("file", up.filename, std::move(data), "application/octet-stream");
  httpx::Request req;
  req.method = "POST";
  req.url = upload_url;  // pre-signed: no token goes there
  req.multipart = std::move(form);
  req.timeout = std::chrono::minutes(10);
  auto resp = http_.Do(ctx, req);
  if (!resp.ok()) return Mask(Error::Wrap("slack file upload", resp.error()));
  if (resp->status != 200) return Error::New("slack file upload: unexpected status " + std::to_string(resp->status));

  Json files = Json::array({Json{{"id", file_id}, {"title", up.filename}}});
  Params p{{"files", base::EncodeJSON(files)}, {"channel_id", up.channel}};
  if (!up.initial_comment.empty()) p.emplace_back("initial_comment", up.initial_comment);
  Json done;
  if (Error e = Call(ctx, "files.completeUploadExternal", p, &done)) return e;
  const Json* list = base::FindMember(done, "files");
  if (list && list->is_array() && !list->empty()) {
    std::string id = StringMember((*list)[0], "id");
    if (!id.empty()) return id;
  }
  return file_id;
}

base::Result<std::string> WebAPI::Download(const base::Ctx& ctx, const std::string& url) const {
  if (!TokenMayGoTo(url)) {
    return Error::New("slack download: refusing to send the bot token to " + base::Quote(Origin(url)));
  }
  httpx::Request req;
  req.method = "GET";
  req.url = url;
  req.headers.emplace_back("Authorization", "Bearer " + opts_.bot_token);
  req.max_body = kMaxDownloadBytes;
  req.timeout = std::chrono::minutes(5);
  auto resp = http_.Do(ctx, req);
  if (!resp.ok()) {
    if (resp.error().Is(httpx::ErrBodyTooLarge())) {
      return Error::New("slack download: file exceeds " + std::to_string(kMaxDownloadBytes) + "-byte cap");
    }
    return Mask(Error::Wrap("slack download", resp.error()));
  }
  if (resp->status != 200) return Error::New("slack download: unexpected status " + std::to_string(resp->status));
  return std::move(resp->body);
}

base::Result<std::string> WebAPI::OpenConnection(const base::Ctx& ctx) const {
  Json r;
  if (Error e = Post(ctx, "apps.connections.open", opts_.app_token, {}, &r)) return e;
  std::string url = StringMember(r, "url");
  if (url.empty()) return Error::New("slack apps.connections.open: answer without url");
  return url;
}

}  // namespace parleyd::slack
