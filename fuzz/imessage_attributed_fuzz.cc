// Fuzz target: the text of a Messages attributedBody blob. Whatever the
// bytes, the result is empty or valid UTF-8 that occurs in the blob.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "parleyd/transport/imessage/attributed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view blob(reinterpret_cast<const char*>(data), size);
  std::string text = parleyd::imessage::ExtractAttributedText(blob);
  if (!text.empty() && (!base::IsValidUTF8(text) || blob.find(text) == std::string_view::npos)) {
    fprintf(stderr, "imessage_attributed_fuzz: text not valid UTF-8 or not in the blob\n");
    abort();
  }
  return 0;
}
