// The Slack Web API client: form-encoded POSTs to <base>/<method> with a
// bearer token (the bot token for everything but apps.connections.open, which
// takes the app-level token), the three-step file upload and file downloads.
//
// Every answer is read through the shared JSON parser (depth limit, lenient
// strings) as Slack's envelope {ok, error, ...}. A refusal ("ok": false) is an
// error whose text is exactly Slack's error code ("already_reacted",
// "channel_not_found") and whose chain carries an APIError. HTTP 429 is
// honoured: the call waits for Retry-After (capped) and is tried again a few
// times; after that it fails with a RateLimited payload. Tokens travel only
// in the Authorization header and never appear in an error text; the bot
// token is sent only to Slack's own hosts or to the configured API host.
//
// Thread safety: WebAPI is immutable after construction; every method is const
// and may be called from any number of threads at once (they share one HTTP
// client).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "parleyd/httpx/httpx.h"
#include "parleyd/transport/log.h"

namespace parleyd::slack {

using Json = nlohmann::json;

inline constexpr const char* kDefaultAPIBaseURL = "https://slack.com/api";
// Largest inbound file that is downloaded (50 MiB).
inline constexpr int64_t kMaxDownloadBytes = 52428800;
// Largest outbound file that is uploaded (1 GiB, Slack's own limit).
inline constexpr int64_t kMaxUploadBytes = int64_t{1} << 30;

// Slack's refusal of a call; the error's text is the code itself.
struct APIError {
  std::string code;
};

// A call that was still rate limited after its retries.
struct RateLimited {
  std::chrono::seconds retry_after{0};
};

using LogFn = transport::LogFn;  // where the log lines go

using Params = std::vector<std::pair<std::string, std::string>>;

struct WebAPIOptions {
  std::string base_url;  // empty: kDefaultAPIBaseURL; trailing "/" removed
  std::string bot_token;
  std::string app_token;
  // Tries after the first answer 429; the wait is Retry-After (1 s when
  // missing), at most max_retry_after (a longer one fails at once).
  int rate_limit_retries = 3;
  std::chrono::seconds max_retry_after{60};
  // Waits d unless ctx ends; null: base::SleepFor.
  std::function<base::Error(const base::Ctx& ctx, base::Clock::duration d)> sleep;
  std::chrono::milliseconds timeout{30000};  // per HTTP call
};

// application/x-www-form-urlencoded encoding of params.
std::string FormEncode(const Params& params);

class WebAPI {
 public:
  explicit WebAPI(WebAPIOptions opts);

  // POSTs params to the method with the bot token; *result (when given)
  // receives the whole answer object. Errors: "slack <method>: <cause>" for a
  // failed request or an unreadable answer, the bare error code for a refusal.
  base::Error Call(const base::Ctx& ctx, const std::string& method, const Params& params, Json* result) const;

  // auth.test: the bot's user ID.
  base::Result<std::string> AuthTest(const base::Ctx& ctx) const;
  // chat.postMessage: the new message's ts. blocks: a JSON array or null.
  base::Result<std::string> PostMessage(const base::Ctx& ctx, const std::string& channel, const std::string& text,
                                        const std::string& thread_ts, const Json& blocks) const;
  base::Error UpdateMessage(const base::Ctx& ctx, const std::string& channel, const std::string& ts,
                            const std::string& text, const Json& blocks) const;
  base::Error DeleteMessage(const base::Ctx& ctx, const std::string& channel, const std::string& ts) const;
  base::Error AddReaction(const base::Ctx& ctx, const std::string& name, const std::string& channel,
                          const std::string& ts) const;
  base::Error RemoveReaction(const base::Ctx& ctx, const std::string& name, const std::string& channel,
                             const std::string& ts) const;

  struct Upload {
    std::string path;
    int64_t size = 0;
    std::string filename;
    std::string channel;
    std::string initial_comment;
  };
  // files.getUploadURLExternal, a POST of the bytes to the returned URL, then
  // files.completeUploadExternal sharing the file to the channel: the file's
  // ID. A file of size 0 (or over kMaxUploadBytes) is refused.
  base::Result<std::string> UploadFile(const base::Ctx& ctx, const Upload& up) const;

  // GET of a private file URL with the bot token (at most kMaxDownloadBytes).
  // Errors: "slack download: %w", "slack download: unexpected status %d",
  // "slack download: file exceeds 52428800-byte cap".
  base::Result<std::string> Download(const base::Ctx& ctx, const std::string& url) const;

  // apps.connections.open with the app-level token: a Socket Mode URL.
  base::Result<std::string> OpenConnection(const base::Ctx& ctx) const;

  const std::string& base_url() const { return base_; }

 private:
  base::Error Post(const base::Ctx& ctx, const std::string& method, const std::string& token, const Params& params,
                   Json* result) const;
  bool TokenMayGoTo(const std::string& url) const;
  base::Error Mask(const base::Error& e) const;

  WebAPIOptions opts_;
  std::string base_;
  httpx::Client http_;
};

}  // namespace parleyd::slack
