#include "parleyd/larkapi/client.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace parleyd::larkapi {

using base::Error;

namespace {

constexpr const char* kTokenPath = "/open-apis/auth/v3/tenant_access_token/internal";
constexpr const char* kJSONType = "application/json; charset=utf-8";

std::string Target(const std::string& path, const Query& query) {
  std::string out = path;
  char sep = '?';
  for (const auto& [k, v] : query) {
    out += sep;
    out += EscapeComponent(k);
    out += '=';
    out += EscapeComponent(v);
    sep = '&';
  }
  return out;
}

std::string TrimBase(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base.empty() ? std::string(kFeishuBaseURL) : base;
}

bool LooksJSON(const std::string& content_type) {
  std::string lower = content_type;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("json") != std::string::npos;
}

int64_t ResetSeconds(const httpx::Response& resp) {
  std::string v = resp.Header("x-ogw-ratelimit-reset");
  int64_t n = -1;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && p == v.data() + v.size() && n >= 0 ? n : -1;
}

// A JSON body that reads as the platform's refusal: an object whose "code"
// is a non-zero integer. Anything else (a JSON file, say) is not one.
bool IsRefusalBody(const std::string& body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed.ok() || !parsed->is_object()) return false;
  const Json* code = base::FindMember(*parsed, "code");
  return code != nullptr && code->is_number_integer() && code->get<int64_t>() != 0;
}

// Decodes a platform reply object: a code other than 0 is an APIError, a
// body that is not a JSON object an "unexpected response" error.
base::Result<Json> DecodeReply(const std::string& path, const httpx::Response& resp) {
  auto parsed = base::ParseJSON(resp.body);
  if (!parsed.ok() || !parsed->is_object()) {
    if (resp.status == 429) {
      return MakeAPIError(
          APIError{kCodeRateLimited, "request trigger frequency limit", 429, resp.Header("X-Tt-Logid"), ResetSeconds(resp)});
    }
    return Error::New("feishu openapi " + path + ": unexpected response (HTTP " + std::to_string(resp.status) + ")");
  }
  Json doc = std::move(*parsed);
  int64_t code = 0;
  std::string msg;
  if (Error e = base::GetInt64(doc, "code", &code)) {
    return Error::New("feishu openapi " + path + ": unexpected response (HTTP " + std::to_string(resp.status) + ")");
  }
  (void)base::GetString(doc, "msg", &msg);
  if (code == 0 && resp.status == 429) code = kCodeRateLimited;
  if (code != 0) {
    return MakeAPIError(APIError{code, msg, resp.status, resp.Header("X-Tt-Logid"), ResetSeconds(resp)});
  }
  if (resp.status / 100 != 2 || !base::FindMember(doc, "code")) {
    return Error::New("feishu openapi " + path + ": unexpected response (HTTP " + std::to_string(resp.status) + ")");
  }
  return doc;
}

}  // namespace

const base::Error& ErrNoTenantToken() {
  static const Error e = Error::New("platform returned no tenant token");
  return e;
}

base::Result<TenantToken> FetchTenantToken(const base::Ctx& ctx, const httpx::Client& http,
                                           const std::string& base_url, const std::string& app_id,
                                           const std::string& app_secret) {
  httpx::Request req;
  req.method = "POST";
  req.url = TrimBase(base_url) + kTokenPath;
  req.headers.emplace_back("Content-Type", kJSONType);
  req.body = base::EncodeJSON(Json{{"app_id", app_id}, {"app_secret", app_secret}});
  req.max_body = 1 << 20;
  auto resp = http.Do(ctx, req);
  if (!resp.ok()) return resp.error();
  auto doc = DecodeReply(kTokenPath, *resp);
  if (!doc.ok()) return doc.error();
  TenantToken out;
  int64_t expire = 0;
  if (base::GetString(*doc, "tenant_access_token", &out.token) || out.token.empty()) return ErrNoTenantToken();
  (void)base::GetInt64(*doc, "expire", &expire);
  out.expire = std::chrono::seconds(std::max<int64_t>(expire, 0));
  return out;
}

Client::Client(ClientOptions opts)
    : opts_(std::move(opts)),
      base_(TrimBase(opts_.base_url)),
      log_(LevelLogger(opts_.logger, opts_.log_level)),
      http_(httpx::ClientOptions{.base_url = base_, .timeout = opts_.timeout}) {}

Client::~Client() = default;

base::Clock::time_point Client::Now() const { return opts_.now ? opts_.now() : base::Clock::now(); }

base::Error Client::Sleep(const base::Ctx& ctx, base::Clock::duration d) const {
  return opts_.sleep ? opts_.sleep(ctx, d) : base::SleepFor(ctx, d);
}

base::Result<std::string> Client::TenantAccessToken(const base::Ctx& ctx) const { return GetToken(ctx, false); }

void Client::InvalidateToken() const {
  std::lock_guard<std::mutex> lock(mu_);
  token_.reset();
}

base::Result<std::string> Client::GetToken(const base::Ctx& ctx, bool fresh) const {
  if (!fresh) {
    std::lock_guard<std::mutex> lock(mu_);
    if (token_ && Now() < token_->renew_at) return token_->value;
  }
  auto got = FetchTenantToken(ctx, http_, base_, opts_.app_id, opts_.app_secret);
  if (!got.ok()) {
    log_->Warn("feishu tenant token request failed", {{"appId", opts_.app_id}, {"err", got.error().message()}});
    return Error::Wrap("feishu tenant token", got.error());
  }
  auto life = std::chrono::duration_cast<base::Clock::duration>(got->expire);
  auto margin = std::min<base::Clock::duration>(std::chrono::minutes(5), life / 2);
  std::lock_guard<std::mutex> lock(mu_);
  token_ = CachedToken{got->token, Now() + life - margin};
  log_->Debug("feishu tenant token obtained", {{"appId", opts_.app_id}, {"expireSeconds", got->expire.count()}});
  return got->token;
}

base::Result<CallReply> Client::CallOnce(const base::Ctx& ctx, const CallRequest& req, const std::string& token) const {
  httpx::Request hr;
  hr.method = req.method;
  hr.url = Target(req.path, req.query);
  if (!token.empty()) hr.headers.emplace_back("Authorization", "Bearer " + token);
  if (req.json) {
    hr.headers.emplace_back("Content-Type", kJSONType);
    hr.body = base::EncodeJSON(*req.json);
  } else if (req.multipart) {
    hr.multipart = req.multipart;
  }
  hr.max_body = req.max_body;
  if (req.transfer) {
    hr.timeout = std::chrono::milliseconds(-1);
    hr.stall_timeout = opts_.transfer_stall_timeout;
  }
  auto resp = http_.Do(ctx, hr);
  if (!resp.ok()) return resp.error();
  CallReply out;
  out.http_status = resp->status;
  out.headers = resp->headers;
  if (req.raw_body && resp->status / 100 == 2 &&
      (!LooksJSON(resp->Header("Content-Type")) || !IsRefusalBody(resp->body))) {
    out.raw = std::move(resp->body);
    return out;
  }
  auto doc = DecodeReply(req.path, *resp);
  if (!doc.ok()) return doc.error();
  out.body = std::move(*doc);
  out.raw = std::move(resp->body);
  return out;
}

base::Result<CallReply> Client::Call(const base::Ctx& ctx, const CallRequest& req) const {
  bool renewed = false;
  int rate_tries = 0;
  for (;;) {
    std::string token;
    if (req.tenant_auth) {
      auto t = GetToken(ctx, false);
      if (!t.ok()) return t.error();
      token = std::move(*t);
    }
    auto r = CallOnce(ctx, req, token);
    if (r.ok()) return r;
    const APIError* api = FindAPIError(r.error());
    if (!api) return r.error();
    if (req.tenant_auth && !renewed && IsTokenInvalidCode(api->code)) {
      renewed = true;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (token_ && token_->value == token) token_.reset();
      }
      log_->Info("feishu tenant token refused, fetching a new one", {{"code", api->code}});
      continue;
    }
    if ((api->code == kCodeRateLimited || api->http_status == 429) && rate_tries < opts_.rate_limit_retries) {
      base::Clock::duration wait = std::chrono::seconds(int64_t{1} << std::min(rate_tries, 20));
      // The reply says when the limit resets, in seconds.
      if (api->rate_limit_reset > 0) wait = std::chrono::seconds(api->rate_limit_reset);
      wait = std::min<base::Clock::duration>(wait, opts_.max_rate_limit_wait);
      ++rate_tries;
      log_->Info("feishu openapi rate limited, retrying",
                 {{"path", req.path}, {"attempt", rate_tries},
                  {"waitMs", std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()}});
      if (Error e = Sleep(ctx, wait)) return e;
      continue;
    }
    return r.error();
  }
}

}  // namespace parleyd::larkapi
