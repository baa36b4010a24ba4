#include "parleyd/transport/signal/events.h"

#include <gtest/gtest.h>

namespace parleyd::signalcli {
namespace {

std::vector<std::string> Decode(const std::vector<std::string>& chunks, base::Error* err = nullptr) {
  std::vector<std::string> out;
  EventStreamDecoder d([&](const std::string& data) {
    out.push_back(data);
    return base::Error();
  });
  base::Error e;
  for (const auto& c : chunks) {
    if (!e) e = d.Feed(c);
  }
  if (!e) e = d.Finish();
  if (err) *err = e;
  return out;
}

TEST(EventStreamDecoderTest, Framing) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"two data lines are one event", {"data:{\n", "data: }\n\n"}, {"{\n}"}},
      {"one leading space removed", {"data:  x\n\n"}, {" x"}},
      {"carriage returns dropped, other lines ignored",
       {": keepalive\r\nevent:receive\r\nid: 4\r\ndata:a\r\n\r\n"}, {"a"}},
      {"split anywhere", {"da", "ta:a", "b\n", "\n", "data:c\n\n"}, {"ab", "c"}},
      {"blank lines without data dispatch nothing", {"\n\n:x\n\n"}, {}},
      {"data left at the end of the body is dispatched", {"data:tail"}, {"tail"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(c.chunks), c.want);
  }
}

TEST(EventStreamDecoderTest, OverlongLineEndsTheStream) {
  std::vector<std::string> out;
  EventStreamDecoder d(
      [&](const std::string& data) {
        out.push_back(data);
        return base::Error();
      },
      16);
  EXPECT_FALSE(d.Feed("data:ok\n\n"));
  EXPECT_TRUE(d.Feed("data:" + std::string(64, 'x') + "\n\n"));
  EXPECT_EQ(out, std::vector<std::string>{"ok"});
}

TEST(DecodeEventFrameTest, Envelope) {
  auto r = DecodeEventFrame(R"({"jsonrpc":"2.0","method":"receive","params":{"account":"+1","envelope":{
      "sourceNumber":"+15551234567","sourceUuid":"u-1","timestamp":1700000000123,
      "dataMessage":{"message":"hi","timestamp":1700000000999,"groupInfo":{"groupId":"Zz=="},
        "attachments":[{"contentType":"image/png","filename":"a.png","id":"abc.png","size":3}],
        "quote":{"id":1699,"author":"+1999"}}}}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  const envelope& e = **r;
  EXPECT_EQ(e.sourceNumber, "+15551234567");
  EXPECT_EQ(e.sourceUuid, "u-1");
  EXPECT_EQ(e.timestamp, 1700000000123);
  ASSERT_TRUE(e.data);
  EXPECT_EQ(e.data->message, "hi");
  EXPECT_EQ(e.data->groupId, "Zz==");
  ASSERT_EQ(e.data->attachments.size(), 1u);
  EXPECT_EQ(e.data->attachments[0].id, "abc.png");
  EXPECT_EQ(e.data->quoteId, 1699);
  EXPECT_FALSE(e.hasSync || e.hasReceipt || e.hasTyping);
}

TEST(DecodeEventFrameTest, EveryFormSignalCliWrites) {
  const std::string env = R"({"sourceNumber":"+15551234567","timestamp":7,"dataMessage":{"message":"hi"}})";
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {
      {"HTTP event data", R"({"envelope":)" + env + R"(,"account":"+1000000"})"},
      {"notification", R"({"jsonrpc":"2.0","method":"receive","params":{"envelope":)" + env + R"(,"account":"+1000000"}})"},
      {"subscription notification",
       R"({"jsonrpc":"2.0","method":"receive","params":{"subscription":0,"result":{"envelope":)" + env +
           R"(,"account":"+1000000"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeEventFrame(c.data);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->sourceNumber, "+15551234567");
    EXPECT_EQ((*r)->data->message, "hi");
    EXPECT_EQ((*r)->account, "+1000000");
  }
  // A transcript of what the owner sent: to themselves, to somebody by UUID.
  auto sent = DecodeEventFrame(R"({"envelope":{"sourceNumber":"+1000000","timestamp":8,"syncMessage":{"sentMessage":
      {"destination":"+1000000","destinationNumber":"+1000000","timestamp":8,"message":"note"}}}})");
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  ASSERT_TRUE((*sent)->sent);
  EXPECT_EQ((*sent)->sent->destinationNumber, "+1000000");
  EXPECT_EQ((*sent)->sent->data.message, "note");
  auto by_uuid = DecodeEventFrame(
      R"({"envelope":{"syncMessage":{"sentMessage":{"destination":"abc-uuid","message":"x"}}}})");
  ASSERT_TRUE(by_uuid.ok());
  EXPECT_EQ((*by_uuid)->sent->destinationUuid, "abc-uuid");
  EXPECT_EQ((*by_uuid)->sent->destinationNumber, "");
}

TEST(DecodeEventFrameTest, OtherMethodsPartsAndMalformedData) {
  auto other = DecodeEventFrame(R"({"method":"receiveError","params":{}})");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->has_value());
  auto typing = DecodeEventFrame(
      R"({"method":"receive","params":{"envelope":{"sourceNumber":"+1","typingMessage":{"action":"STARTED"},"dataMessage":{"message":"x"}}}})");
  ASSERT_TRUE(typing.ok());
  EXPECT_TRUE((*typing)->hasTyping);
  auto nulls = DecodeEventFrame(R"({"method":"receive","params":{"envelope":{"syncMessage":null,"dataMessage":null}}})");
  ASSERT_TRUE(nulls.ok());
  EXPECT_FALSE((*nulls)->hasSync);
  EXPECT_FALSE((*nulls)->data);
  for (const char* bad : {"{", "[]", R"({"method":1})", R"({"method":"receive","params":{"envelope":{"timestamp":"x"}}})",
                          R"({"method":"receive","params":{"envelope":{"dataMessage":{"attachments":{}}}}})",
                          R"({"method":"receive","params":[]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeEventFrame(bad).ok());
  }
  // Nesting far beyond any real event is refused, not recursed into.
  EXPECT_FALSE(DecodeEventFrame(std::string(100000, '[')).ok());
}

}  // namespace
}  // namespace parleyd::signalcli
