#include "parleyd/transport/slack/envelope.h"

#include <gtest/gtest.h>

namespace parleyd::slack {
namespace {

TEST(EnvelopeTest, DecodesSocketModeMessages) {
  auto hello = DecodeEnvelope(R"({"type":"hello","num_connections":1,"debug_info":{"host":"h"}})");
  ASSERT_TRUE(hello.ok()) << hello.error().message();
  EXPECT_EQ(hello->type, "hello");
  EXPECT_TRUE(hello->payload.is_null());

  auto ev = DecodeEnvelope(
      R"({"envelope_id":"e1","payload":{"type":"event_callback","event_id":"Ev1"},"type":"events_api","retry_attempt":2,"x":[1]})");
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev->envelope_id, "e1");
  EXPECT_EQ(ev->retry_attempt, 2);
  EXPECT_EQ(ev->payload["event_id"], "Ev1");

  auto bye = DecodeEnvelope(R"({"type":"disconnect","reason":"refresh_requested"})");
  ASSERT_TRUE(bye.ok());
  EXPECT_EQ(bye->reason, "refresh_requested");

  for (std::string bad : {std::string("[]"), std::string("{"), std::string(R"({"type":1})"),
                          std::string(R"({"type":"events_api","payload":"x"})"),
                          std::string(R"({"retry_attempt":1.5})"), "{\"type\":\"" + std::string(kMaxEnvelopeBytes, 'a') + "\"}"}) {
    auto r = DecodeEnvelope(bad);
    EXPECT_FALSE(r.ok()) << bad.substr(0, 60);
    if (!r.ok()) {
      EXPECT_EQ(r.error().message().rfind("slack socket: ", 0), 0u);
    }
  }
  EXPECT_EQ(EncodeAck("a\"b"), R"({"envelope_id":"a\"b"})");
}

}  // namespace
}  // namespace parleyd::slack
