#include "farhand/server/binding.h"

#include <cctype>
#include <cstring>
#include <limits>

#include "base/fd.h"
#include "farhand/protocol/protocol.h"

namespace farhand::server {

using base::Error;
using base::Json;

namespace {

const char* KindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

std::string Quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

Error WrongType(std::string_view key, const Json& v, const char* want) {
  return InvalidParams("cannot decode " + std::string(KindOf(v)) + " into " + Quoted(key) + " of type " + want);
}

Error OutOfRange(std::string_view key, const Json& v, const char* want) {
  return InvalidParams("number " + v.dump() + " out of range for " + Quoted(key) + " of type " + want);
}

// Reads an integer member into [lo, hi]; floats are refused.
Error ReadInteger(std::string_view key, const Json& v, int64_t lo, uint64_t hi, const char* want,
                  int64_t* signed_out, uint64_t* unsigned_out) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > hi) return OutOfRange(key, v, want);
    if (signed_out) *signed_out = static_cast<int64_t>(u);
    if (unsigned_out) *unsigned_out = u;
    return Error();
  }
  if (v.is_number_integer()) {
    int64_t s = v.get<int64_t>();
    if (s < lo || (s > 0 && static_cast<uint64_t>(s) > hi)) return OutOfRange(key, v, want);
    if (signed_out) *signed_out = s;
    if (unsigned_out) *unsigned_out = static_cast<uint64_t>(s);
    return Error();
  }
  if (v.is_number_float()) return InvalidParams("cannot decode number " + v.dump() + " into " + Quoted(key) + " of type " + want);
  return WrongType(key, v, want);
}

}  // namespace

Error InvalidParams(const std::string& detail) {
  return protocol::Errorf(protocol::kEINVAL, "invalid params: " + detail);
}

ParamReader::ParamReader(const Json& raw) : raw_(raw) { err_ = RequireObjectOrAbsent(raw); }

const Json* ParamReader::Member(std::string_view key) {
  if (err_ || !raw_.is_object()) return nullptr;
  auto it = raw_.find(std::string(key));
  if (it == raw_.end() || it->is_null()) return nullptr;
  return &*it;
}

ParamReader& ParamReader::String(std::string_view key, std::string* out) {
  const Json* v = Member(key);
  if (!v) return *this;
  if (!v->is_string()) {
    err_ = WrongType(key, *v, "string");
    return *this;
  }
  const std::string& s = v->get_ref<const std::string&>();
  if ((err_ = RejectNul(Quoted(key), s))) return *this;
  *out = s;
  return *this;
}

ParamReader& ParamReader::Bool(std::string_view key, bool* out) {
  const Json* v = Member(key);
  if (!v) return *this;
  if (!v->is_boolean()) {
    err_ = WrongType(key, *v, "bool");
    return *this;
  }
  *out = v->get<bool>();
  return *this;
}

ParamReader& ParamReader::Int64(std::string_view key, int64_t* out) {
  const Json* v = Member(key);
  if (!v) return *this;
  int64_t val = 0;
  err_ = ReadInteger(key, *v, std::numeric_limits<int64_t>::min(),
                     static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), "int64", &val, nullptr);
  if (!err_) *out = val;
  return *this;
}

ParamReader& ParamReader::Int(std::string_view key, int64_t* out) {
  const Json* v = Member(key);
  if (!v) return *this;
  int64_t val = 0;
  err_ = ReadInteger(key, *v, std::numeric_limits<int64_t>::min(),
                     static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), "int", &val, nullptr);
  if (!err_) *out = val;
  return *this;
}

ParamReader& ParamReader::Uint16(std::string_view key, uint16_t* out) {
  const Json* v = Member(key);
  if (!v) return *this;
  uint64_t val = 0;
  err_ = ReadInteger(key, *v, 0, 65535, "uint16", nullptr, &val);
  if (!err_) *out = static_cast<uint16_t>(val);
  return *this;
}

ParamReader& ParamReader::StringList(std::string_view key, std::vector<std::string>* out) {
  const Json* v = Member(key);
  if (!v) return *this;
  if (!v->is_array()) {
    err_ = WrongType(key, *v, "[]string");
    return *this;
  }
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const Json& item : *v) {
    if (item.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!item.is_string()) {
      err_ = WrongType(key, item, "[]string");
      return *this;
    }
    const std::string& s = item.get_ref<const std::string&>();
    if ((err_ = RejectNul(Quoted(key), s))) return *this;
    list.push_back(s);
  }
  *out = std::move(list);
  return *this;
}

ParamReader& ParamReader::StringMap(std::string_view key, std::map<std::string, std::string>* out) {
  const Json* v = Member(key);
  if (!v) return *this;
  if (!v->is_object()) {
    err_ = WrongType(key, *v, "map[string]string");
    return *this;
  }
  std::map<std::string, std::string> map;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if ((err_ = RejectNul(Quoted(key), it.key()))) return *this;
    if (it->is_null()) {
      map[it.key()];
      continue;
    }
    if (!it->is_string()) {
      err_ = WrongType(key, *it, "map[string]string");
      return *this;
    }
    const std::string& s = it->get_ref<const std::string&>();
    if ((err_ = RejectNul(Quoted(key), s))) return *this;
    map[it.key()] = s;
  }
  *out = std::move(map);
  return *this;
}

Error RequireObjectOrAbsent(const Json& raw) {
  if (raw.is_null() || raw.is_object()) return Error();
  return InvalidParams("cannot decode " + std::string(KindOf(raw)) + " into the parameter object");
}

Error CheckAbsolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return Error();
  return protocol::Errorf(protocol::kEINVAL, "path must be absolute: " + path);
}

Error RejectNul(std::string_view what, std::string_view s) {
  if (s.find('\0') == std::string_view::npos) return Error();
  return InvalidParams(std::string(what) + " contains a NUL byte");
}

std::string ErrnoText(int errnum) { return base::ErrnoText(errnum); }

const char* FsErrorCode(int errnum) {
  if (errnum == ENOENT) return protocol::kENOENT;
  if (errnum == EEXIST || errnum == ENOTEMPTY) return protocol::kEEXIST;
  return protocol::kEIO;
}

Error MapFsError(int errnum, std::string_view op, std::string_view path) {
  return protocol::Errorf(FsErrorCode(errnum),
                          std::string(op) + " " + std::string(path) + ": " + ErrnoText(errnum));
}

Error MapFsError2(int errnum, std::string_view op, std::string_view from, std::string_view to) {
  return protocol::Errorf(FsErrorCode(errnum), std::string(op) + " " + std::string(from) + " " +
                                                   std::string(to) + ": " + ErrnoText(errnum));
}

}  // namespace farhand::server
