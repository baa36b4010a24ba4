// The Feishu/Lark open-platform REST client: the tenant access token and the
// calls the Feishu transport and the app registration make (messages, card
// entities with streaming updates, image and file uploads, message resources,
// the app's event subscription), plus a generic call for anything else.
//
// Tokens: the client asks POST /open-apis/auth/v3/tenant_access_token/internal
// with the app ID and secret, caches the token and renews it before it
// expires (5 minutes ahead, or at half its life when that is shorter). A call
// refused with a token-invalid code drops the cached token, fetches a new one
// and is tried once more.
//
// Replies: every reply is the platform's JSON object; "code" 0 is success and
// anything else is an APIError (common.h) carrying code and msg. A body that
// is not JSON fails with "feishu openapi <path>: unexpected response (HTTP
// <status>)". Transport errors are httpx's errors unchanged (they name the
// host, never the path or a header).
//
// Rate limits: an answer with HTTP 429 or code 99991400 waits (the reply's
// "x-ogw-ratelimit-reset" seconds when given, else an exponential back-off from
// 1 s) and tries again, at most rate_limit_retries times; every wait ends with
// the caller's context. After the last try the call fails with that APIError.
//
// Secrets: the app secret goes only into the token request's body and the
// token only into the Authorization header; neither reaches a log line or an
// error text.
//
// Thread safety: Client is safe for concurrent use from any number of threads
// (one shared HTTP client; the token cache is locked). Concurrent callers that
// find no valid token may each fetch one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "parleyd/httpx/httpx.h"
#include "parleyd/larkapi/common.h"
#include "parleyd/logx/logx.h"

namespace parleyd::larkapi {

using Json = base::Json;
using Query = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
  std::string app_id;
  std::string app_secret;
  // Open-platform base URL; empty: kFeishuBaseURL. A trailing "/" is removed.
  std::string base_url;
  // 1 debug .. 4 error; 0 means 3 (warning).
  int log_level = 0;
  std::shared_ptr<logx::Logger> logger;  // null: no log lines
  std::chrono::milliseconds timeout{30000};  // per HTTP call
  // Uploads and resource downloads (up to 50 MiB) have no overall limit:
  // they fail when no byte has moved for this long.
  std::chrono::milliseconds transfer_stall_timeout{30000};
  // Tries after a rate-limited answer; the wait is capped at max_rate_limit_wait.
  int rate_limit_retries = 3;
  std::chrono::milliseconds max_rate_limit_wait{30000};
  // Waits d unless ctx ends (then its error); null: base::SleepFor.
  std::function<base::Error(const base::Ctx& ctx, base::Clock::duration d)> sleep;
  // Clock for the token's expiry; null: steady clock.
  std::function<base::Clock::time_point()> now;
};

// One call. The path starts with "/" and is relative to the base URL; typed
// methods escape the IDs they put into it.
struct CallRequest {
  std::string method = "GET";
  std::string path;
  Query query;
  std::optional<Json> json;                  // body as JSON
  std::optional<httpx::Multipart> multipart;  // or multipart/form-data
  bool tenant_auth = true;                    // "Authorization: Bearer <tenant token>"
  // Largest reply body; 0: the HTTP client's default (64 MiB).
  int64_t max_body = 0;
  // The success body is not JSON (resource downloads): a 2xx reply is
  // returned in raw without decoding, unless its content type is JSON and
  // it parses as a refusal (an object with a non-zero integer "code"), which
  // is that APIError. A JSON file is still the file.
  bool raw_body = false;
  // A large upload or download: bounded by transfer_stall_timeout (progress)
  // instead of timeout (total time).
  bool transfer = false;
};

struct CallReply {
  int http_status = 0;
  httpx::Headers headers;
  Json body = Json::object();  // the decoded reply object (not for raw bodies)
  std::string raw;             // the body as received
};

// Where an upload's bytes come from: a file read while sending (path), or
// bytes in memory (data). name is the part's file name ("" : the path's last
// element).
struct FileSource {
  std::string path;
  std::string data;
  std::string name;
};

struct SentMessage {
  std::string message_id;  // empty when the reply carried none
  std::string chat_id;
  Json data = Json::object();  // the reply's "data"
};

// Sentinel: a token reply with code 0 but no token. Text "platform returned
// no tenant token".
const base::Error& ErrNoTenantToken();

class Client {
 public:
  explicit Client(ClientOptions opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Generic call: token, rate-limit retries, code check. On success the reply;
  // a non-zero code is an APIError.
  base::Result<CallReply> Call(const base::Ctx& ctx, const CallRequest& req) const;

  // The cached tenant access token, fetched when missing or about to expire.
  base::Result<std::string> TenantAccessToken(const base::Ctx& ctx) const;
  // Forgets the cached token (the next call fetches one).
  void InvalidateToken() const;

  // POST /open-apis/im/v1/messages?receive_id_type=<type>: "receive_id",
  // "msg_type", "content" (a JSON document as text) and "uuid" when non-empty.
  base::Result<SentMessage> SendMessage(const base::Ctx& ctx, const std::string& receive_id_type,
                                        const std::string& receive_id, const std::string& msg_type,
                                        const std::string& content, const std::string& uuid = "") const;
  // POST /open-apis/im/v1/messages/:message_id/reply: "msg_type", "content",
  // "reply_in_thread" when true, "uuid" when non-empty.
  base::Result<SentMessage> ReplyMessage(const base::Ctx& ctx, const std::string& message_id,
                                         const std::string& msg_type, const std::string& content,
                                         bool reply_in_thread = false, const std::string& uuid = "") const;

  // POST /open-apis/cardkit/v1/cards: "type" (e.g. "card_json") and "data"
  // (the card document as text). The card ID (empty when the reply had none).
  base::Result<std::string> CreateCard(const base::Ctx& ctx, const std::string& type, const std::string& data) const;
  // PATCH /open-apis/cardkit/v1/cards/:card_id/settings: "settings" (a JSON
  // document as text) and "sequence".
  base::Error UpdateCardSettings(const base::Ctx& ctx, const std::string& card_id, const std::string& settings,
                                 int32_t sequence) const;
  // PUT /open-apis/cardkit/v1/cards/:card_id/elements/:element_id/content:
  // "content" (the element's whole text) and "sequence".
  base::Error UpdateCardElementContent(const base::Ctx& ctx, const std::string& card_id,
                                       const std::string& element_id, const std::string& content,
                                       int32_t sequence) const;

  // POST /open-apis/im/v1/images (multipart "image_type", "image"): the image key
  // (empty when the reply had none).
  base::Result<std::string> UploadImage(const base::Ctx& ctx, const std::string& image_type,
                                        const FileSource& image) const;
  // POST /open-apis/im/v1/files (multipart "file_type", "file_name",
  // "duration" when positive, "file"): the file key (empty when none).
  base::Result<std::string> UploadFile(const base::Ctx& ctx, const std::string& file_type,
                                       const std::string& file_name, const FileSource& file,
                                       int64_t duration_ms = 0) const;
  // GET /open-apis/im/v1/messages/:message_id/resources/:file_key?type=<type>
  // ("image" or "file"): the raw bytes. A body over max_bytes fails with
  // httpx::ErrBodyTooLarge() in the chain; an empty body is returned as "".
  base::Result<std::string> GetMessageResource(const base::Ctx& ctx, const std::string& message_id,
                                               const std::string& file_key, const std::string& type,
                                               int64_t max_bytes) const;

  // PATCH /open-apis/application/v7/applications/:app_id/config with
  // {"event": {"subscription_type": <type>, "add_events": <events>}}.
  base::Error UpdateEventSubscription(const base::Ctx& ctx, const std::string& app_id,
                                      const std::string& subscription_type,
                                      const std::vector<std::string>& add_events) const;

  const std::string& base_url() const { return base_; }
  const std::string& app_id() const { return opts_.app_id; }
  // The shared HTTP client (the long connection's endpoint call uses it).
  const httpx::Client& http() const { return http_; }

 private:
  struct CachedToken {
    std::string value;
    base::Clock::time_point renew_at;
  };
  base::Result<std::string> GetToken(const base::Ctx& ctx, bool fresh) const;
  base::Result<CallReply> CallOnce(const base::Ctx& ctx, const CallRequest& req, const std::string& token) const;
  base::Clock::time_point Now() const;
  base::Error Sleep(const base::Ctx& ctx, base::Clock::duration d) const;

  ClientOptions opts_;
  std::string base_;
  std::shared_ptr<logx::Logger> log_;
  httpx::Client http_;
  mutable std::mutex mu_;  // guards token_
  mutable std::optional<CachedToken> token_;
};

// POST <base_url>/open-apis/auth/v3/tenant_access_token/internal without any
// cache: the token and its lifetime ("expire", seconds). A non-zero code is an
// APIError; a reply without a token ErrNoTenantToken().
struct TenantToken {
  std::string token;
  std::chrono::seconds expire{0};
};
base::Result<TenantToken> FetchTenantToken(const base::Ctx& ctx, const httpx::Client& http,
                                           const std::string& base_url, const std::string& app_id,
                                           const std::string& app_secret);

}  // namespace parleyd::larkapi
