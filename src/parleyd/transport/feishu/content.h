// Decoders of the contents of inbound Feishu messages (the "content" member of
// a receive event, itself a JSON document as text): plain text with its
// mention placeholders removed, "post" (rich text) flattened to plain text
// plus the keys of its embedded images, and the keys of image and file
// messages. Malformed content counts as empty; nothing here fails.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace parleyd::feishu {

// The "text" of a text message without every occurrence of each mention key,
// trimmed.
std::string extractText(std::string_view content, const std::vector<std::string>& mention_keys);

struct PostContent {
  std::string text;
  std::vector<std::string> image_keys;  // in document order
};

// The title and a line feed (when there is a title), then each paragraph's
// nodes ("text": its text; "a": text and "(href)" when there is an href; "at":
// "@" and the user name; "img": its key joins image_keys; "code_block": its
// text fenced with ``` and the lower-case language, on lines of its own) and
// a line feed; trimmed. Content that does not decode gives nothing.
PostContent extractPost(std::string_view content);

// "image_key" of an image message ("" when absent or malformed).
std::string extractImageKey(std::string_view content);

struct FileRef {
  std::string key;   // "file_key"
  std::string name;  // "file_name"
};
FileRef extractFile(std::string_view content);

}  // namespace parleyd::feishu
