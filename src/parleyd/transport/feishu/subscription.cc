#include "parleyd/transport/feishu/subscription.h"

#include "base/json.h"
#include "parleyd/larkapi/common.h"
#include "parleyd/transport/feishu/register.h"

namespace parleyd::feishu {

namespace {

using base::Error;
using base::Json;

constexpr const char* kTokenPath = "/open-apis/auth/v3/tenant_access_token/internal";
constexpr int64_t kMaxReplyBytes = 1 << 20;

// One JSON exchange; the decoded reply object, or an APIError for a non-zero
// "code".
base::Result<Json> doJSON(const base::Ctx& ctx, const httpx::Client& http, const std::string& base,
                          const std::string& method, const std::string& path, const std::string& body,
                          const std::string& token) {
  httpx::Request req;
  req.method = method;
  req.url = base + path;
  req.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});
  req.body = body;
  req.max_body = kMaxReplyBytes;
  auto resp = http.Do(ctx, req);
  if (!resp.ok()) {
    if (resp.error().Is(httpx::ErrBodyTooLarge())) {
      return Error::Wrap("feishu app config: read response", resp.error());
    }
    return Error::Wrap("feishu app config: " + path, resp.error());
  }
  auto doc = base::ParseJSON(resp->body);
  int64_t code = 0;
  std::string msg;
  if (!doc.ok() || !doc->is_object() || base::GetInt64(*doc, "code", &code) || base::GetString(*doc, "msg", &msg)) {
    return Error::New("feishu app config: " + path + ": unexpected response (HTTP " + std::to_string(resp->status) +
                      ")");
  }
  if (code != 0) return larkapi::MakeAPIError(larkapi::APIError{code, msg, resp->status, resp->Header("X-Tt-Logid")});
  return std::move(*doc);
}

}  // namespace

Error EnsureWebsocketEvents(const base::Ctx& ctx, const std::string& app_id, const std::string& app_secret,
                            const std::string& base_url, const std::vector<std::string>& events,
                            std::shared_ptr<const httpx::Client> http) {
  if (app_id.empty() || app_secret.empty()) return Error::New("feishu app config: missing credentials");
  std::string base = base_url.empty() ? std::string(kFeishuOpenBaseURL) : base_url;
  if (!base.empty() && base.back() == '/') base.pop_back();
  if (base.rfind("http://", 0) != 0 && base.rfind("https://", 0) != 0) {
    return Error::Wrap("feishu app config: build token request", Error::New("unsupported URL " + base::Quote(base)));
  }
  if (!http) {
    httpx::ClientOptions co;
    co.timeout = std::chrono::seconds(30);
    http = std::make_shared<httpx::Client>(co);
  }

  const std::string creds = base::EncodeJSON(Json{{"app_id", app_id}, {"app_secret", app_secret}});
  auto tok = doJSON(ctx, *http, base, "POST", kTokenPath, creds, "");
  if (!tok.ok()) return tok.error();
  std::string token;
  if (base::GetString(*tok, "tenant_access_token", &token) || token.empty()) {
    return Error::New("feishu app config: platform returned no tenant token");
  }

  Json add = Json::array();
  for (const auto& e : events) add.push_back(e);
  const std::string body =
      base::EncodeJSON(Json{{"event", Json{{"subscription_type", "websocket"}, {"add_events", add}}}});
  auto done = doJSON(ctx, *http, base, "PATCH", "/open-apis/application/v7/applications/" + larkapi::EscapeComponent(app_id) +
                                                    "/config",
                     body, token);
  if (!done.ok()) return done.error();
  return Error();
}

}  // namespace parleyd::feishu
