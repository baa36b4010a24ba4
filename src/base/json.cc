#include "base/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.h"

namespace base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  double abs = std::fabs(f);
  bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    // e-07 -> e-7 (two-digit exponents only, as the reference encoder does).
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  out += s;
}

template <typename T>
void AppendInt(std::string& out, T v) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, res.ptr);
}

template <typename J>
void Encode(std::string& out, const J& v, const JsonOptions& opts) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
    case value_t::discarded:
    case value_t::binary:
      out += "null";
      return;
    case value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      AppendInt(out, v.template get<int64_t>());
      return;
    case value_t::number_unsigned:
      AppendInt(out, v.template get<uint64_t>());
      return;
    case value_t::number_float:
      AppendFloat(out, v.template get<double>());
      return;
    case value_t::string:
      AppendJSONString(out, *v.template get_ptr<const std::string*>(), opts);
      return;
    case value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        Encode(out, e, opts);
      }
      out += ']';
      return;
    }
    case value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, it.key(), opts);
        out += ':';
        Encode(out, it.value(), opts);
      }
      out += '}';
      return;
    }
  }
  out += "null";
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads \uXXXX at text[i] (i at the backslash); -1 when it is not one.
int ReadUEscape(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = 2; k < 6; k++) {
    int h = HexVal(text[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Replaces invalid UTF-8 (per byte) and lone surrogate escapes by U+FFFD so
// that the parser accepts them, and checks the nesting depth.
Error Sanitize(std::string_view text, std::string* out) {
  out->clear();
  out->reserve(text.size());
  bool in_string = false;
  int depth = 0;
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      size_t len;
      char32_t c = DecodeRune(text, i, &len);
      if (c == 0xFFFD && len == 1) {
        *out += "\xEF\xBF\xBD";
      } else {
        out->append(text.substr(i, len));
      }
      i += len;
      continue;
    }
    if (!in_string) {
      // The parser takes a NUL byte for the end of the input, which would let
      // whatever follows it through unread.
      if (b == 0) return Error::New("invalid JSON: invalid character '\\x00' outside a string");
      if (b == '"') {
        in_string = true;
      } else if (b == '[' || b == '{') {
        if (++depth > kMaxJSONDepth) return Error::New("invalid JSON: exceeded max depth");
      } else if (b == ']' || b == '}') {
        depth--;
      }
      *out += static_cast<char>(b);
      i++;
      continue;
    }
    if (b == '"') {
      in_string = false;
      *out += '"';
      i++;
      continue;
    }
    if (b != '\\') {
      *out += static_cast<char>(b);
      i++;
      continue;
    }
    int u = ReadUEscape(text, i);
    if (u < 0) {
      // Another escape (or a malformed one the parser will report): copy the
      // backslash and the escaped character.
      out->append(text.substr(i, std::min<size_t>(2, text.size() - i)));
      i += 2;
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      int low = ReadUEscape(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out->append(text.substr(i, 12));
        i += 12;
        continue;
      }
      *out += "\\ufffd";
      i += 6;
      continue;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) {
      *out += "\\ufffd";
    } else {
      out->append(text.substr(i, 6));
    }
    i += 6;
  }
  return Error();
}

template <typename J>
Result<J> Parse(std::string_view text) {
  std::string clean;
  if (Error err = Sanitize(text, &clean)) return err;
  try {
    return J::parse(clean);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what[0] == '[') {
      size_t close = what.find("] ");
      if (close != std::string::npos) what = what.substr(close + 2);
    }
    return Error::New("invalid JSON: " + what);
  } catch (const std::exception& e) {
    return Error::New(std::string("invalid JSON: ") + e.what());
  }
}


// The kind of a JSON value as named in unmarshal errors; numbers include their
// text when the target is numeric.
std::string Kind(const Json& v, bool with_number) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return with_number ? "number " + EncodeJSON(v) : "number";
    default:
      return "null";
  }
}

Error TypeError(const Json& v, std::string_view key, const char* type, bool numeric_target) {
  return Error::New("json: cannot unmarshal " + Kind(v, numeric_target) + " into field " +
                    Quote(key) + " of type " + type);
}

// Looks the member up; *member stays nullptr for missing or null.
Error Lookup(const Json& obj, std::string_view key, bool ci, const Json** member) {
  *member = nullptr;
  if (!obj.is_object()) {
    return Error::New("json: cannot unmarshal " + Kind(obj, false) + " into object reading field " + Quote(key));
  }
  const Json* m = FindMember(obj, key, ci);
  if (m && !m->is_null()) *member = m;
  return Error();
}

template <typename T>
Error GetSigned(const Json& obj, std::string_view key, T* out, bool ci, const char* type) {
  const Json* m;
  if (Error err = Lookup(obj, key, ci, &m); err || !m) return err;
  if (m->is_number_integer() && !m->is_number_unsigned()) {
    int64_t v = m->get<int64_t>();
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
      return TypeError(*m, key, type, true);
    }
    *out = static_cast<T>(v);
    return Error();
  }
  if (m->is_number_unsigned()) {
    uint64_t v = m->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return TypeError(*m, key, type, true);
    *out = static_cast<T>(v);
    return Error();
  }
  return TypeError(*m, key, type, true);
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, JsonOptions opts) {
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool safe = b >= 0x20 && b != '"' && b != '\\' && !(opts.html_safe && (b == '<' || b == '>' || b == '&'));
      if (safe) {
        i++;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      i++;
      start = i;
      continue;
    }
    size_t len;
    char32_t c = DecodeRune(s, i, &len);
    if (c == 0xFFFD && len == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      i++;
      start = i;
      continue;
    }
    if (opts.html_safe && (c == 0x2028 || c == 0x2029)) {
      out.append(s.substr(start, i - start));
      out += c == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.substr(start));
  out += '"';
}

std::string EncodeJSON(const OJson& v, JsonOptions opts) {
  std::string out;
  Encode(out, v, opts);
  return out;
}

std::string EncodeJSON(const Json& v, JsonOptions opts) {
  std::string out;
  Encode(out, v, opts);
  return out;
}

Result<Json> ParseJSON(std::string_view text) { return Parse<Json>(text); }
Result<OJson> ParseOrderedJSON(std::string_view text) { return Parse<OJson>(text); }

const Json* FindMember(const Json& obj, std::string_view key, bool case_insensitive) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  if (!case_insensitive) return nullptr;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (EqualFoldASCII(i.key(), key)) return &i.value();
  }
  return nullptr;
}

Error GetString(const Json& obj, std::string_view key, std::string* out, bool ci) {
  const Json* m;
  if (Error err = Lookup(obj, key, ci, &m); err || !m) return err;
  if (!m->is_string()) return TypeError(*m, key, "string", false);
  *out = m->get<std::string>();
  return Error();
}

Error GetBool(const Json& obj, std::string_view key, bool* out, bool ci) {
  const Json* m;
  if (Error err = Lookup(obj, key, ci, &m); err || !m) return err;
  if (!m->is_boolean()) return TypeError(*m, key, "bool", false);
  *out = m->get<bool>();
  return Error();
}

Error GetInt64(const Json& obj, std::string_view key, int64_t* out, bool ci) {
  return GetSigned(obj, key, out, ci, "int64");
}

Error GetInt(const Json& obj, std::string_view key, int* out, bool ci) { return GetSigned(obj, key, out, ci, "int"); }

Error GetUint64(const Json& obj, std::string_view key, uint64_t* out, bool ci) {
  const Json* m;
  if (Error err = Lookup(obj, key, ci, &m); err || !m) return err;
  if (m->is_number_unsigned()) {
    *out = m->get<uint64_t>();
    return Error();
  }
  if (m->is_number_integer()) {
    int64_t v = m->get<int64_t>();
    if (v < 0) return TypeError(*m, key, "uint64", true);
    *out = static_cast<uint64_t>(v);
    return Error();
  }
  return TypeError(*m, key, "uint64", true);
}

Error GetDouble(const Json& obj, std::string_view key, double* out, bool ci) {
  const Json* m;
  if (Error err = Lookup(obj, key, ci, &m); err || !m) return err;
  if (!m->is_number()) return TypeError(*m, key, "float64", true);
  double v = m->get<double>();
  if (!std::isfinite(v)) return TypeError(*m, key, "float64", true);
  *out = v;
  return Error();
}

Error GetStringList(const Json& obj, std::string_view key, std::vector<std::string>* out, bool ci) {
  const Json* m;
  if (Error err = Lookup(obj, key, ci, &m); err || !m) return err;
  if (!m->is_array()) return TypeError(*m, key, "[]string", false);
  std::vector<std::string> list;
  list.reserve(m->size());
  for (const auto& e : *m) {
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      return TypeError(e, key, "string", false);
    }
  }
  *out = std::move(list);
  return Error();
}

Error GetObject(const Json& obj, std::string_view key, const Json** out, bool ci) {
  *out = nullptr;
  const Json* m;
  if (Error err = Lookup(obj, key, ci, &m); err || !m) return err;
  if (!m->is_object()) return TypeError(*m, key, "object", false);
  *out = m;
  return Error();
}

Error GetArray(const Json& obj, std::string_view key, const Json** out, bool ci) {
  *out = nullptr;
  const Json* m;
  if (Error err = Lookup(obj, key, ci, &m); err || !m) return err;
  if (!m->is_array()) return TypeError(*m, key, "array", false);
  *out = m;
  return Error();
}

Error GetStringMap(const Json& obj, std::string_view key, std::map<std::string, std::string>* out, bool ci) {
  const Json* m;
  if (Error err = Lookup(obj, key, ci, &m); err || !m) return err;
  if (!m->is_object()) return TypeError(*m, key, "map[string]string", false);
  for (auto it = m->begin(); it != m->end(); ++it) {
    if (!it.value().is_null() && !it.value().is_string()) return TypeError(it.value(), key, "string", false);
  }
  // Like the reference decoder, existing entries are kept and merged into.
  for (auto it = m->begin(); it != m->end(); ++it) {
    (*out)[it.key()] = it.value().is_null() ? std::string() : it.value().get<std::string>();
  }
  return Error();
}

}  // namespace base
