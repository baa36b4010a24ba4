// The JSON documents the Feishu transport sends: the static Markdown card,
// the streaming card with its one updatable text element, the streaming
// on/off settings, the card reference that a chat message carries, and the
// contents of image and file messages. Every document is encoded from a
// key/value map, so its keys come out in sorted order. Also the "file_type"
// of an upload, chosen by the file name's extension.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace parleyd::feishu {

// Largest request body the platform takes for a card or a card message
// (documented as 30 KB); the transport stays under it with a margin, by
// splitting the text over several cards.
inline constexpr size_t kMaxCardRequestBytes = 30000;

// The longest prefix of text, cut at a character and preferably right after
// a line break (when one falls in the second half), for which fits holds;
// at least one character, so that every cut makes progress. fits must be
// monotonic (a prefix of a fitting text fits).
size_t fittingCut(std::string_view text, const std::function<bool(std::string_view)>& fits);

// The element of the streaming card that content updates replace.
inline constexpr const char* kStreamingElementID = "streaming_text";

// {"body":{"elements":[{"content":text,"tag":"markdown"}]},"config":{"update_multi":true},"schema":"2.0"}
std::string staticMarkdownCard(std::string_view text);
// The streaming card; an empty text is shown as a single space.
std::string streamingCard(std::string_view text);
// {"config":{"streaming_mode":on}}
std::string streamingSettings(bool on);
// {"data":{"card_id":id},"type":"card"}
std::string cardReference(std::string_view card_id);
std::string imageContent(std::string_view image_key);
std::string fileContent(std::string_view file_key);

// "pdf", "doc", "xls", "ppt", "mp4", "opus" or "stream", by the extension of
// the name's last path element (compared in lower case).
std::string feishuFileType(std::string_view file_name);

// The "msg_type" of a message that shows an uploaded file: the platform pairs
// "mp4" uploads with "media" (video) and "opus" uploads with "audio"
// messages, and refuses a mismatch (230055); every other file type is sent
// as "file".
std::string fileMessageType(std::string_view file_type);

}  // namespace parleyd::feishu
