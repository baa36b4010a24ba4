// Fuzz target: the shared JSON parser and encoder. Whatever parses must encode
// to a text that parses back to an equal value (plain and HTML-safe), and the
// encoder's output is always one line of valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "json_fuzz: %s\n", what);
    abort();
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const int n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    if (n < 0 || i + n >= s.size() + (n == 0)) return false;
    for (int k = 1; k <= n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<base::Json> parsed = base::ParseJSON(text);
  base::Result<base::OJson> ordered = base::ParseOrderedJSON(text);
  Check(parsed.ok() == ordered.ok(), "ParseJSON and ParseOrderedJSON disagree");
  if (!parsed.ok()) {
    Check(parsed.error().message().rfind("invalid JSON", 0) == 0, "error text does not start with invalid JSON");
    return 0;
  }
  for (bool html : {false, true}) {
    std::string enc = base::EncodeJSON(*parsed, {.html_safe = html});
    Check(enc.find('\n') == std::string::npos, "encoding holds a line feed");
    Check(ValidUTF8(enc), "encoding is not valid UTF-8");
    if (html) {
      Check(enc.find_first_of("<>&") == std::string::npos, "html-safe encoding holds < > or &");
    }
    base::Result<base::Json> again = base::ParseJSON(enc);
    Check(again.ok(), "encoding does not parse");
    Check(*again == *parsed, "round trip changed the value");
    // Not byte-stable in general: -0.0 is written "-0" (as Go writes it), which reads back as the integer 0.
    std::string oenc = base::EncodeJSON(*ordered, {.html_safe = html});
    base::Result<base::OJson> oagain = base::ParseOrderedJSON(oenc);
    Check(oagain.ok() && *oagain == *ordered, "ordered round trip changed the value");
  }
  return 0;
}
