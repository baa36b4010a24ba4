// The plain text of a Messages "attributedBody" value. When a message's text
// column is empty, Messages keeps the text only inside an archived attributed
// string (a typedstream blob). ExtractAttributedText finds it by bytes: the
// first "NSString" class name (else "NSMutableString"), a "+" at most 8 bytes
// after it, a length (one byte below 0x80; 0x81 and two bytes little-endian;
// 0x82 and four bytes little-endian) and that many bytes of UTF-8. Anything
// else, including a length that runs past the end of the data, gives "".
//
// Thread safety: a pure function over its argument; safe from any thread. It
// reads only within `blob`, whatever the bytes are.
#pragma once

#include <string>
#include <string_view>

namespace parleyd::imessage {

std::string ExtractAttributedText(std::string_view blob);

}  // namespace parleyd::imessage
