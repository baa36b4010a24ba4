// Fuzz target: the secret read from what `security find-generic-password -g`
// wrote on standard error. Whatever the bytes, parsing ends, and a secret
// is never longer than the text it came from.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "parleyd/keychain/security_tool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto secret = parleyd::keychain::ParsePasswordLine(text);
  if (secret.ok() && secret->size() > text.size()) {
    fprintf(stderr, "keychain_security_fuzz: secret longer than its input\n");
    abort();
  }
  return 0;
}
