// Fuzz target: the contents of inbound Feishu messages (text with mention
// keys, rich-text posts, image and file messages) as the receive event
// carries them. Nothing fails; results are trimmed, image keys non-empty.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"
#include "parleyd/transport/feishu/content.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "feishu_content_fuzz: %s\n", what);
    abort();
  }
}

bool Trimmed(const std::string& s) { return base::TrimSpace(s).size() == s.size(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string text = parleyd::feishu::extractText(in, {"@_user_1", "@_all"});
  Check(Trimmed(text), "text not trimmed");
  const parleyd::feishu::PostContent post = parleyd::feishu::extractPost(in);
  Check(Trimmed(post.text), "post text not trimmed");
  for (const auto& key : post.image_keys) Check(!key.empty(), "empty image key");
  (void)parleyd::feishu::extractImageKey(in);
  (void)parleyd::feishu::extractFile(in);
  return 0;
}
