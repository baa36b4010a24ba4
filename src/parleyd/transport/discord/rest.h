// The Discord REST client: calls to <base>/<path> (base
// "https://discord.com/api/v10" unless configured) with the "Bot " + token
// authorisation, JSON or multipart bodies, and Discord's rate limits.
//
// Rate limits: every answer's X-RateLimit-Bucket, -Remaining and -Reset-After
// headers are remembered per route; a call whose bucket is used up waits for
// its reset first. A 429 answer is waited out for its retry_after (from the
// JSON body, else the Retry-After header) and the call is sent again, up to
// kMaxRateLimitRetries times; a global 429 holds back every call meanwhile.
// Every wait ends early with the caller's context's error.
//
// A non-2xx answer is an error whose chain carries an APIError (HTTP status,
// Discord's JSON error code and message). The token is only ever sent in the
// Authorization header; no error text contains it.
//
// Thread safety: Rest is safe for concurrent use from any number of threads;
// the rate-limit table has its own lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "parleyd/httpx/httpx.h"

namespace parleyd::discord {

using Json = nlohmann::json;

inline constexpr const char* kDefaultAPIBase = "https://discord.com/api/v10";
inline constexpr int kMaxRateLimitRetries = 5;

// A refused REST call: "HTTP %d: %s (code %d)".
struct APIError {
  int status = 0;
  int code = 0;
  std::string message;
};

struct RestOptions {
  std::string token;
  std::string base_url;  // empty: kDefaultAPIBase; trailing "/" removed
  std::chrono::milliseconds timeout{30000};
  // Waits d unless ctx ends first (then its error); null: base::SleepFor.
  std::function<base::Error(const base::Ctx& ctx, base::Clock::duration d)> sleep;
};

struct RestCall {
  std::string method;
  std::string path;   // "/channels/1/messages"
  std::string route;  // rate-limit route key: method and path with minor IDs masked
  std::optional<Json> json;
  std::optional<httpx::Multipart> multipart;
};

class Rest {
 public:
  explicit Rest(RestOptions opts);

  // Sends the call; the decoded JSON answer (null for an empty body, e.g. 204).
  base::Result<Json> Do(const base::Ctx& ctx, const RestCall& call) const;

  const std::string& base_url() const { return base_; }

 private:
  struct Bucket {
    int remaining = 1;
    base::Clock::time_point reset{};
  };
  base::Error WaitTurn(const base::Ctx& ctx, const std::string& route, const std::string& major) const;
  void Learn(const std::string& route, const std::string& path, const httpx::Response& resp) const;
  base::Error Sleep(const base::Ctx& ctx, base::Clock::duration d) const;

  const RestOptions opts_;
  const std::string base_;
  httpx::Client http_;
  mutable std::mutex mu_;
  mutable std::map<std::string, std::string> route_bucket_;  // route -> bucket hash
  mutable std::map<std::string, Bucket> buckets_;            // hash|major (or route) -> state
  mutable base::Clock::time_point global_until_{};
};

// Percent-encodes a path segment (emoji in reaction routes).
std::string EscapePathSegment(std::string_view s);

}  // namespace parleyd::discord
