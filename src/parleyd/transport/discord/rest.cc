#include "parleyd/transport/discord/rest.h"

#include <cmath>
#include <cstdlib>

#include "base/text.h"

namespace parleyd::discord {

namespace {

using base::Error;

std::string TrimBase(const std::string& configured) {
  std::string url = configured.empty() ? std::string(kDefaultAPIBase) : configured;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Seconds as text ("1.5") to a duration; nullopt when unreadable.
std::optional<base::Clock::duration> Seconds(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string s(text);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || !std::isfinite(v) || v < 0) return std::nullopt;
  if (v > 3600) v = 3600;  // a server asking for more than an hour is not waited out blindly
  return std::chrono::duration_cast<base::Clock::duration>(std::chrono::duration<double>(v));
}

Error RefusalOf(const httpx::Response& resp) {
  APIError api;
  api.status = resp.status;
  auto parsed = base::ParseJSON(resp.body);
  if (parsed.ok() && parsed->is_object()) {
    (void)base::GetInt(*parsed, "code", &api.code);
    (void)base::GetString(*parsed, "message", &api.message);
  }
  if (api.message.empty()) api.message = "no error message";
  return Error::WithPayload(
      "HTTP " + std::to_string(api.status) + ": " + api.message + " (code " + std::to_string(api.code) + ")", api);
}

// The top-level resource of a path ("/channels/123" of
// "/channels/123/messages/4"): buckets with the same hash are still counted
// apart per top-level resource.
std::string MajorOf(std::string_view path) {
  size_t first = path.find('/', 1);
  if (first == std::string_view::npos) return std::string(path);
  size_t second = path.find('/', first + 1);
  return std::string(path.substr(0, second));
}

}  // namespace

std::string EscapePathSegment(std::string_view s) { return base::PercentEncode(s); }

Rest::Rest(RestOptions opts)
    : opts_(std::move(opts)),
      base_(TrimBase(opts_.base_url)),
      http_(httpx::ClientOptions{.base_url = base_, .timeout = opts_.timeout, .max_body = 8ll << 20}) {}

Error Rest::Sleep(const base::Ctx& ctx, base::Clock::duration d) const {
  if (opts_.sleep) return opts_.sleep(ctx, d);
  return base::SleepFor(ctx, d);
}

Error Rest::WaitTurn(const base::Ctx& ctx, const std::string& route, const std::string& major) const {
  for (;;) {
    base::Clock::time_point until{};
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto now = base::Clock::now();
      if (global_until_ > now) {
        until = global_until_;
      } else {
        auto rb = route_bucket_.find(route);
        const std::string key = rb == route_bucket_.end() ? route : rb->second + "|" + MajorOf(major);
        auto b = buckets_.find(key);
        if (b != buckets_.end() && b->second.remaining <= 0 && b->second.reset <= now) {
          buckets_.erase(b);
          b = buckets_.end();
        }
        if (b != buckets_.end() && b->second.remaining <= 0) {
          until = b->second.reset;
        } else {
          // Count this call against the bucket so that concurrent callers
          // do not all spend the last remaining request.
          if (b != buckets_.end()) b->second.remaining--;
          return Error();
        }
      }
    }
    if (Error e = Sleep(ctx, until - base::Clock::now())) return e;
  }
}

void Rest::Learn(const std::string& route, const std::string& path, const httpx::Response& resp) const {
  std::string hash = resp.Header("X-RateLimit-Bucket");
  std::string remaining = resp.Header("X-RateLimit-Remaining");
  auto reset_after = Seconds(resp.Header("X-RateLimit-Reset-After"));
  std::lock_guard<std::mutex> lock(mu_);
  if (!hash.empty()) route_bucket_[route] = hash;
  if (remaining.empty() || !reset_after) return;
  Bucket b;
  b.remaining = std::atoi(remaining.c_str());
  b.reset = base::Clock::now() + *reset_after;
  buckets_[hash.empty() ? route : hash + "|" + MajorOf(path)] = b;
}

base::Result<Json> Rest::Do(const base::Ctx& ctx, const RestCall& call) const {
  httpx::Request req;
  req.method = call.method;
  req.url = call.path;
  req.headers.emplace_back("Authorization", "Bot " + opts_.token);
  req.headers.emplace_back("User-Agent", "DiscordBot (https://orlix.dev/parleyd, 1.0)");
  if (call.json) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = call.json->dump(-1, ' ', false, Json::error_handler_t::replace);
  } else if (call.multipart) {
    req.multipart = call.multipart;
  }
  for (int attempt = 0;; attempt++) {
    if (Error e = WaitTurn(ctx, call.route, call.path)) return e;
    auto resp = http_.Do(ctx, req);
    if (!resp.ok()) return resp.error();
    Learn(call.route, call.path, *resp);
    if (resp->status == 429) {
      double retry_after = -1;
      bool global = resp->Header("X-RateLimit-Global") == "true" || resp->Header("X-RateLimit-Scope") == "global";
      auto parsed = base::ParseJSON(resp->body);
      if (parsed.ok() && parsed->is_object()) {
        (void)base::GetDouble(*parsed, "retry_after", &retry_after);
        bool g = false;
        if (!base::GetBool(*parsed, "global", &g) && g) global = true;
      }
      std::optional<base::Clock::duration> wait;
      if (retry_after >= 0) wait = Seconds(std::to_string(retry_after));
      if (!wait) wait = Seconds(resp->Header("Retry-After"));
      if (!wait) wait = std::chrono::seconds(1);
      if (attempt >= kMaxRateLimitRetries) return RefusalOf(*resp);
      if (global) {
        std::lock_guard<std::mutex> lock(mu_);
        global_until_ = std::max(global_until_, base::Clock::now() + *wait);
      }
      if (Error e = Sleep(ctx, *wait)) return e;
      continue;
    }
    if (resp->status < 200 || resp->status > 299) return RefusalOf(*resp);
    if (resp->body.empty()) return Json();
    auto parsed = base::ParseJSON(resp->body);
    if (!parsed.ok()) return Error::Wrap("decode answer", parsed.error());
    return std::move(*parsed);
  }
}

}  // namespace parleyd::discord
