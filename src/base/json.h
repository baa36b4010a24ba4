// JSON helpers over nlohmann-json that write and read exactly as the wire
// formats require.
//
// Writing: build records with OJson (nlohmann::ordered_json, members in
// insertion order, which is the documented order); maps built as Json
// (nlohmann::json) come out with keys in ascending byte order. EncodeJSON never
// throws: strings escape \" \\ \n \r \t, other controls as \u00XX (lower-case
// hex), invalid UTF-8 as \ufffd; with html_safe also < > & as \u003c \u003e
// \u0026 and U+2028/U+2029 as \u2028/\u2029. Integers are written exactly.
//
// Reading: ParseJSON never throws; invalid UTF-8 and lone surrogate escapes in
// strings become U+FFFD; duplicate keys: the last wins; documents nested
// deeper than kMaxJSONDepth are refused. Every JSON text that comes from
// outside the program goes through ParseJSON, never the library's parse: a
// value's copy, comparison and encoding recurse once per level, and a deep
// document from a peer would otherwise overflow the stack. The Get* helpers read
// one member into a typed field: missing or null leaves the field unchanged, a
// wrong type or an out-of-range integer is an error naming the member.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base {

using Json = nlohmann::json;          // object keys sorted by byte order
using OJson = nlohmann::ordered_json;  // object keys in insertion order

struct JsonOptions {
  bool html_safe = false;
};

// Compact one-line encoding (no trailing newline).
std::string EncodeJSON(const OJson& v, JsonOptions opts = {});
std::string EncodeJSON(const Json& v, JsonOptions opts = {});
// Appends an encoded JSON string literal for s.
void AppendJSONString(std::string& out, std::string_view s, JsonOptions opts = {});

// Deepest nesting of arrays and objects that ParseJSON accepts: far beyond any
// document the programs exchange, and shallow enough for the recursive copy,
// comparison and encoding of a value on a thread's stack (512 KiB on macOS).
inline constexpr int kMaxJSONDepth = 512;

// Parses one JSON text. Errors never throw; their text starts "invalid JSON"
// ("invalid JSON: exceeded max depth" for a document nested too deep).
Result<Json> ParseJSON(std::string_view text);
Result<OJson> ParseOrderedJSON(std::string_view text);

// Finds a member: exact key first; with case_insensitive, then the first key
// that equals it ignoring ASCII case. Returns nullptr when absent.
const Json* FindMember(const Json& obj, std::string_view key, bool case_insensitive = false);

// Typed member reads. `obj` must be an object (otherwise an error). The field
// keeps its value when the member is missing or null.
Error GetString(const Json& obj, std::string_view key, std::string* out, bool case_insensitive = false);
Error GetBool(const Json& obj, std::string_view key, bool* out, bool case_insensitive = false);
Error GetInt64(const Json& obj, std::string_view key, int64_t* out, bool case_insensitive = false);
Error GetInt(const Json& obj, std::string_view key, int* out, bool case_insensitive = false);
Error GetUint64(const Json& obj, std::string_view key, uint64_t* out, bool case_insensitive = false);
Error GetDouble(const Json& obj, std::string_view key, double* out, bool case_insensitive = false);
Error GetStringList(const Json& obj, std::string_view key, std::vector<std::string>* out, bool case_insensitive = false);
Error GetStringMap(const Json& obj, std::string_view key, std::map<std::string, std::string>* out,
                   bool case_insensitive = false);
// The member as an object or an array, without copying: *out is nullptr when
// the member is missing or null, and another type is an error naming the field.
Error GetObject(const Json& obj, std::string_view key, const Json** out, bool case_insensitive = false);
Error GetArray(const Json& obj, std::string_view key, const Json** out, bool case_insensitive = false);

}  // namespace base
