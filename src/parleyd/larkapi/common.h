// Shared pieces of the Feishu/Lark open-platform client: the default hosts,
// the platform's refusal carried as an error (APIError), the client's log
// scale (1 debug .. 4 error) and a logger that drops what is below it.
//
// The open platform answers every call with a JSON object whose numeric
// "code" is 0 on success; any other code is an APIError whose text is
// "feishu openapi error <code>: <msg>". Callers that word their own errors
// find the code and message with FindAPIError.
//
// Thread safety: the constants and functions are pure; the logger returned by
// LevelLogger is safe from any thread when the wrapped one is.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "parleyd/logx/logx.h"

namespace parleyd::larkapi {

// Open-platform base URLs (REST and the long connection's endpoint call).
inline constexpr const char* kFeishuBaseURL = "https://open.feishu.cn";
inline constexpr const char* kLarkBaseURL = "https://open.larksuite.com";
// Accounts services (app registration).
inline constexpr const char* kFeishuAccountsURL = "https://accounts.feishu.cn";
inline constexpr const char* kLarkAccountsURL = "https://accounts.larksuite.com";

// Codes the platform gives for a tenant access token it does not accept
// (invalid, expired, malformed or missing): the client fetches a new token and
// tries the call once more.
bool IsTokenInvalidCode(int64_t code);
// The code of a call refused for its rate (HTTP 429 carries it too).
inline constexpr int64_t kCodeRateLimited = 99991400;

// A reply with a non-zero "code".
struct APIError {
  int64_t code = 0;
  std::string msg;
  int http_status = 0;
  // The platform's request log ID (header "X-Tt-Logid"), for support requests.
  std::string log_id;
  // Seconds until a rate limit resets (header "x-ogw-ratelimit-reset"); -1
  // when the reply gave none.
  int64_t rate_limit_reset = -1;
};

// An error with text "feishu openapi error %d: %s" carrying the APIError.
base::Error MakeAPIError(APIError api);
// The APIError in the chain of err, or nullptr.
const APIError* FindAPIError(const base::Error& err);

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - _
// . ~), for path segments and query values.
std::string EscapeComponent(std::string_view s);

// Log scale of the client: 1 debug, 2 info, 3 warning, 4 error; 0 (and any
// value outside 1..4) means 3.
enum LogLevel : int { kLogDebug = 1, kLogInfo = 2, kLogWarn = 3, kLogError = 4 };
int NormalizeLogLevel(int level);

// A logger passing on lines at or above level (after NormalizeLogLevel) to
// inner (NopLogger when null).
std::shared_ptr<logx::Logger> LevelLogger(std::shared_ptr<logx::Logger> inner, int level);

}  // namespace parleyd::larkapi
