// Fuzz target: the helper's base64 codec. Decoding never crashes; what
// decodes encodes to text that decodes to the same bytes; any bytes encode
// (both encoders agree) and decode back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "farhand/server/codec.h"

namespace {
void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "base64_fuzz: %s\n", what);
    abort();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace farhand::server;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (std::optional<std::string> dec = Base64Decode(in)) {
    std::string enc = Base64Encode(*dec);
    std::optional<std::string> again = Base64Decode(enc);
    Check(again && *again == *dec, "decode(encode(decode(x))) != decode(x)");
    // Line breaks aside, the canonical text has the input's length.
    size_t breaks = 0;
    for (char c : in) breaks += c == '\n' || c == '\r';
    Check(enc.size() == in.size() - breaks, "re-encoding has another length");
  }

  std::string enc = Base64Encode(in);
  Check(enc.size() == Base64Size(in.size()), "Base64Size is wrong");
  std::string enc2(Base64Size(in.size()), '\0');
  size_t n = Base64EncodeTo(in.data(), in.size(), enc2.data());
  Check(n == enc.size() && enc2 == enc, "Base64EncodeTo differs from Base64Encode");
  std::optional<std::string> back = Base64Decode(enc);
  Check(back && *back == in, "decode(encode(x)) != x");
  return 0;
}
