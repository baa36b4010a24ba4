// Messages of the helper's JSON-lines protocol: requests, responses,
// notifications and the coded Error record with its error codes.
//
// A protocol Error travels as the payload of a base::Error whose text is
// "<code>: <message>"; find it with base::Error::As<protocol::Error>().
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace farhand::protocol {

inline constexpr const char* kEINVAL = "EINVAL";
inline constexpr const char* kENOENT = "ENOENT";
inline constexpr const char* kEEXIST = "EEXIST";
inline constexpr const char* kEIO = "EIO";
inline constexpr const char* kECONFLICT = "ECONFLICT";
inline constexpr const char* kENOSYS = "ENOSYS";

struct Error {
  std::string Code;
  std::string Message;
};

// An error value carrying a protocol Error; text "<code>: <message>".
base::Error Errorf(const std::string& code, const std::string& message);
// The protocol Error of err, or EIO with err's text when it carries none.
Error ToProtocolError(const base::Error& err);

struct Request {
  uint64_t ID = 0;
  std::string Method;
  bool HasParams = false;
  base::Json Params;  // raw; null when absent
};

// One answer: exactly one of Result and Error is set.
struct Response {
  uint64_t ID = 0;
  std::optional<base::OJson> Result;
  std::optional<::farhand::protocol::Error> Error;
};

struct Notification {
  std::string Method;
  base::OJson Params;
};

// {"id":..,"result":..} or {"id":..,"error":{"code":..,"message":..}}.
base::OJson ToJson(Response r);
// {"method":..,"params":..}; params are always written.
base::OJson ToJson(Notification n);

}  // namespace farhand::protocol
