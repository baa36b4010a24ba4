// Parameter binding of the helper's methods: reads the members of a request's
// "params" object into typed fields with the decoding rules every method
// shares, plus the path checks and the file-system error mapping.
//
// Decoding rules: params may be absent (JSON null), which leaves every field at
// its zero value, or an object; anything else is an error. A member that is
// missing or null leaves its field unchanged; a member of the wrong JSON type,
// a number that is not an integer literal or lies outside the field's range,
// and a string holding a NUL byte are errors. Unknown members are ignored.
// Every decoding error is EINVAL with a message beginning "invalid params: ".
//
//   ParamReader r(raw);
//   r.String("path", &p.path).Bool("followSymlinks", &p.follow);
//   if (base::Error err = r.error()) return err;
//
// Thread safety: ParamReader is a short-lived value used by one thread; the
// free functions are pure (MapFsError reads nothing but its arguments).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace farhand::server {

// EINVAL "invalid params: <detail>".
base::Error InvalidParams(const std::string& detail);

class ParamReader {
 public:
  // Does not copy raw; raw must outlive the reader.
  explicit ParamReader(const base::Json& raw);

  ParamReader& String(std::string_view key, std::string* out);
  ParamReader& Bool(std::string_view key, bool* out);
  ParamReader& Int64(std::string_view key, int64_t* out);
  // A plain "integer" parameter: the platform's int, 64 bits wide on the
  // helper's targets, so the same range as Int64.
  ParamReader& Int(std::string_view key, int64_t* out);
  ParamReader& Uint16(std::string_view key, uint16_t* out);
  ParamReader& StringList(std::string_view key, std::vector<std::string>* out);
  ParamReader& StringMap(std::string_view key, std::map<std::string, std::string>* out);

  // The first decoding error (EINVAL "invalid params: ..."), or success.
  const base::Error& error() const { return err_; }

 private:
  const base::Json* Member(std::string_view key);
  const base::Json& raw_;
  base::Error err_;
};

// Only checks that params is null or an object (for methods without
// parameters, which still refuse arrays, strings and numbers).
base::Error RequireObjectOrAbsent(const base::Json& raw);

// EINVAL "path must be absolute: <path>" unless path begins with "/".
base::Error CheckAbsolute(const std::string& path);

// EINVAL "invalid params: <what> contains a NUL byte" when s holds one.
base::Error RejectNul(std::string_view what, std::string_view s);

// The system's description of errnum in the helper's wording: strerror with
// its first letter lower-cased ("no such file or directory").
std::string ErrnoText(int errnum);

// Maps a failed file-system call: ENOENT -> "ENOENT"; EEXIST, ENOTEMPTY ->
// "EEXIST"; everything else "EIO". The message reads "<op> <path>: <text>"
// ("open /x: no such file or directory").
base::Error MapFsError(int errnum, std::string_view op, std::string_view path);
// The same for calls naming two paths: "<op> <from> <to>: <text>".
base::Error MapFsError2(int errnum, std::string_view op, std::string_view from, std::string_view to);
// The protocol code MapFsError chooses for errnum.
const char* FsErrorCode(int errnum);

}  // namespace farhand::server
