#include "parleyd/transport/imessage/attributed.h"

#include <gtest/gtest.h>

#include "testing/imessage_fixture/messages_db.h"

namespace parleyd::imessage {
namespace {

using namespace std::string_literals;

TEST(ExtractAttributedText, ByteRule) {
  struct Case {
    const char* name;
    std::string blob;
    std::string want;
  };
  const Case cases[] = {
      {"short length", "NSString\x01\x02\x03+\x05hello"s, "hello"},
      {"two-byte length", "NSString\x01\x02\x03+\x81\x05\x00hello"s, "hello"},
      {"four-byte length", "NSString+\x82\x05\x00\x00\x00hello tail"s, "hello"},
      {"marker right after the name", "NSString+\x02hi"s, "hi"},
      {"marker at offset 8", "NSString12345678+\x02hi"s, "hi"},
      {"marker at offset 9", "NSString123456789+\x02hi"s, ""},
      {"mutable string", "xxNSMutableString\x01+\x03" "abc"s, "abc"},
      {"NSString wins over NSMutableString", "NSMutableString+\x03" "abcNSString+\x03xyz"s, "xyz"},
      {"no class name", "NSData+\x05hello"s, ""},
      {"empty", ""s, ""},
      {"name at the very end", "abcNSString"s, ""},
      {"length byte missing", "NSString+"s, ""},
      {"two-byte length cut off", "NSString+\x81\x05"s, ""},
      {"four-byte length cut off", "NSString+\x82\x05\x00\x00"s, ""},
      {"unknown length tag", "NSString+\x83\x05\x00\x00\x00\x00hello"s, ""},
      {"length 0x80", "NSString+\x80hello"s, ""},
      {"zero length", "NSString+\x00hello"s, ""},
      {"text runs past the end", "NSString+\x06hello"s, ""},
      {"huge four-byte length", "NSString+\x82\xff\xff\xff\xffhello"s, ""},
      {"invalid UTF-8", "NSString+\x02\xc3\x28"s, ""},
      {"UTF-8 text", "NSString+\x06\xe4\xbd\xa0\xe5\xa5\xbd"s, "你好"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtractAttributedText(c.blob), c.want);
  }
}

// The archive the test fixture writes, shaped as Messages stores it.
TEST(ExtractAttributedText, MessagesArchive) {
  const std::string long_text(300, 'x');
  const std::string very_long(70000, 'y');
  for (const std::string& text : {std::string("hello"), std::string("你好，\"世界\"\n第二行"), long_text, very_long}) {
    EXPECT_EQ(ExtractAttributedText(fakes::AttributedBody(text)), text);
    EXPECT_EQ(ExtractAttributedText(fakes::AttributedBody(text, /*mutable_string=*/true)), text);
  }
}

}  // namespace
}  // namespace parleyd::imessage
