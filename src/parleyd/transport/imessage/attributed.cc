#include "parleyd/transport/imessage/attributed.h"

#include <cstdint>

#include "base/text.h"

namespace parleyd::imessage {

namespace {

// How far after the class name the "+" marker may sit (offsets 0 to 8).
constexpr size_t kMarkerWindow = 9;

uint64_t LittleEndian(std::string_view bytes) {
  uint64_t v = 0;
  for (size_t i = bytes.size(); i > 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[i - 1]);
  return v;
}

}  // namespace

std::string ExtractAttributedText(std::string_view blob) {
  size_t pos = blob.find("NSString");
  size_t name_len = 8;
  if (pos == std::string_view::npos) {
    pos = blob.find("NSMutableString");
    name_len = 15;
  }
  if (pos == std::string_view::npos) return "";

  const size_t after = pos + name_len;
  const size_t marker = blob.substr(after, kMarkerWindow).find('+');
  if (marker == std::string_view::npos) return "";

  size_t at = after + marker + 1;  // the length field
  if (at >= blob.size()) return "";
  const auto tag = static_cast<unsigned char>(blob[at++]);
  uint64_t length = 0;
  if (tag < 0x80) {
    length = tag;
  } else if (tag == 0x81 || tag == 0x82) {
    const size_t width = tag == 0x81 ? 2 : 4;
    if (blob.size() - at < width) return "";
    length = LittleEndian(blob.substr(at, width));
    at += width;
  } else {
    return "";
  }
  if (length == 0 || length > blob.size() - at) return "";
  std::string_view text = blob.substr(at, static_cast<size_t>(length));
  if (!base::IsValidUTF8(text)) return "";
  return std::string(text);
}

}  // namespace parleyd::imessage
