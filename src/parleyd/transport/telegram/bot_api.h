// The Telegram Bot API client: JSON calls and multipart uploads to
// <base>/bot<token>/<method>, file downloads from <base>/file/bot<token>/<path>,
// and the decoding of the Bot API records the transport reads.
//
// Every answer is read as the API envelope {ok, result, error_code,
// description} whatever the HTTP status, through the shared JSON parser (depth
// limit, lenient strings). A refusal ("ok": false) is an error whose chain
// carries an APIError. The bot token is part of every request URL; it never
// appears in an error text (every error is scrubbed before it is returned).
//
// Thread safety: BotAPI is immutable after construction; every method is const
// and may be called from any number of threads at once (they share one HTTP
// client). The decode functions are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "parleyd/httpx/httpx.h"

namespace parleyd::telegram {

using Json = nlohmann::json;

inline constexpr const char* kDefaultBaseURL = "https://api.telegram.org";
// Largest inbound file that is downloaded (50 MiB).
inline constexpr int64_t kMaxDownloadBytes = 52428800;

// The Bot API's refusal of a call: text "api error %d: %s". Found in an
// error's chain with As<APIError>().
struct APIError {
  int code = 0;
  std::string description;
};

// ---- records read from the Bot API (unknown members are ignored) ----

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
  int width = 0;
  int height = 0;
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
  std::optional<std::string> voice_file_id;  // voice.file_id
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

// Decoders: a missing or null member leaves the field at its zero value; a
// member of the wrong type (or an integer out of range) is an error naming it.
base::Error DecodeUser(const Json& j, tgUser* out);
base::Error DecodeMessage(const Json& j, tgMessage* out);
base::Error DecodeUpdate(const Json& j, update* out);

// strconv.ParseInt(s, 10, 64) with its error texts ("strconv.ParseInt:
// parsing %q: invalid syntax" / "value out of range").
base::Error ParseInt64(const std::string& s, int64_t* out);

// Base name of a path ("." for empty, "/" for "/").
std::string BaseName(std::string_view path);

class BotAPI {
 public:
  // base_url without trailing "/"; an overall timeout of 65 s per call (longer
  // than the 50 s long poll).
  BotAPI(std::string base_url, std::string token);

  // POSTs params as JSON to the method. On success *result (when given)
  // receives the envelope's "result" and *status (when given) the HTTP status;
  // *status is also set when the answer could not be decoded. Errors:
  // "telegram %s: encode: %w", "telegram %s: %w" (request failure or API
  // refusal), "telegram %s: decode: %w".
  base::Error Call(const base::Ctx& ctx, const std::string& method, const Json& params, Json* result,
                   int* status = nullptr) const;

  // POSTs a multipart form: chat_id, caption (when non-empty), then the file
  // at path in the part named field. Errors as Call, plus "telegram %s: open
  // attachment: %w" and "telegram %s: read attachment: %w".
  base::Error Upload(const base::Ctx& ctx, const std::string& method, const std::string& field,
                     const std::string& chat_id, const std::string& path, const std::string& caption,
                     Json* result) const;

  // GETs a file by its file_path (at most kMaxDownloadBytes). Errors:
  // "telegram download: %w", "telegram download: http %d", "telegram download:
  // file exceeds %d-byte cap".
  base::Result<std::string> Download(const base::Ctx& ctx, const std::string& file_path) const;

 private:
  base::Error Mask(const base::Error& e) const;
  std::string MethodURL(const std::string& method) const;
  base::Error Interpret(const std::string& method, const httpx::Response& resp, Json* result, int* status) const;

  httpx::Client http_;
  const std::string base_;
  const std::string token_;
};

}  // namespace parleyd::telegram
