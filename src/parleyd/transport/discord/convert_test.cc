#include "parleyd/transport/discord/convert.h"

#include <gtest/gtest.h>

#include "parleyd/transport/discord/payload.h"
#include "parleyd/transport/discord/rest.h"

namespace parleyd::discord {
namespace {

TEST(ShortenTest, Cases) {
  auto withLF = [](size_t at) {
    std::string s(2500, 'a');
    s[at] = '\n';
    return s;
  };
  struct Case {
    std::string name, in;
    size_t n;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"short stays", "hello", 2000, "hello"},
      {"exactly n stays", std::string(2000, 'x'), 2000, std::string(2000, 'x')},
      {"line feed beyond half cuts there", withLF(1200), 2000, std::string(1200, 'a')},
      {"line feed before half keeps n", withLF(900), 2000, withLF(900).substr(0, 2000)},
      {"code points, not bytes", "ééééé", 3, "ééé"},
      {"label cut", std::string(90, 'b'), 80, std::string(80, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(Shorten(c.in, c.n), c.want) << c.name;
  // A multi-byte text under the limit in code points but over it in bytes stays whole.
  std::string cjk;
  for (int i = 0; i < 2000; i++) cjk += "字";
  EXPECT_EQ(Shorten(cjk, 2000), cjk);
}

TEST(ButtonsToComponentsTest, RowsAndButtonsAreCapped) {
  using transport::Button;
  std::vector<Button> seven;
  for (int i = 0; i < 7; i++) seven.push_back({"b" + std::to_string(i), "v" + std::to_string(i)});
  auto one = ButtonsToComponents({seven});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["type"], 1);
  EXPECT_EQ(one[0]["components"].size(), 5u);
  EXPECT_EQ(one[0]["components"][0], (Json{{"type", 2}, {"style", 1}, {"label", "b0"}, {"custom_id", "v0"}}));

  std::vector<std::vector<Button>> rows = {{}};
  for (int i = 0; i < 7; i++) rows.push_back({{"r" + std::to_string(i), "x"}});
  auto capped = ButtonsToComponents(rows);
  ASSERT_EQ(capped.size(), 5u);
  EXPECT_EQ(capped[0]["components"][0]["label"], "r0");  // the empty row was skipped
  EXPECT_EQ(capped[4]["components"][0]["label"], "r4");

  EXPECT_TRUE(ButtonsToComponents({}).is_array());
  EXPECT_TRUE(ButtonsToComponents({}).empty());
  auto longOnes = ButtonsToComponents({{{std::string(100, 'l'), std::string(150, 'c')}}});
  EXPECT_EQ(longOnes[0]["components"][0]["label"].get<std::string>().size(), 80u);
  EXPECT_EQ(longOnes[0]["components"][0]["custom_id"].get<std::string>().size(), 100u);
}

TEST(StripUserMentionTest, BothFormsOfTheBotOnly) {
  EXPECT_EQ(StripUserMention("<@42> hi", "42"), " hi");
  EXPECT_EQ(StripUserMention("<@!42> hi <@42>", "42"), " hi ");
  EXPECT_EQ(StripUserMention("<@7> hi <@42>", "42"), "<@7> hi ");
}

TEST(OpenFailureHintTest, FinalRefusalsOnly) {
  EXPECT_NE(OpenFailureHint(base::Error::New("closed by the peer with code 4004")).find("bot token rejected"),
            std::string::npos);
  EXPECT_NE(OpenFailureHint(base::Error::New("code 4014")).find("privileged intent"), std::string::npos);
  EXPECT_NE(OpenFailureHint(base::Error::New("code 4013")).find("privileged intent"), std::string::npos);
  EXPECT_NE(OpenFailureHint(base::Error::New("code 4011")).find("sharding"), std::string::npos);
  EXPECT_EQ(OpenFailureHint(base::Error::New("connection refused")), "");
  // GET /gateway/bot refusing the token is the same final refusal.
  EXPECT_NE(OpenFailureHint(base::Error::WithPayload("HTTP 401", APIError{401, 0, "401: Unauthorized"}))
                .find("bot token rejected"),
            std::string::npos);
  EXPECT_EQ(OpenFailureHint(base::Error::New("x")).size(), 0u);
  EXPECT_EQ(OpenFailureHint(base::Error::New("4004"))[0], ' ');
}

TEST(PayloadTest, DecodesEnvelopeAndEvents) {
  auto p = DecodePayload(R"({"op":0,"s":5,"t":"MESSAGE_CREATE","d":{"id":"1","channel_id":"2","guild_id":"3",
    "author":{"id":"4","username":"u","bot":false},"content":"<@9> hi","mentions":[{"id":"9"}],
    "attachments":[{"id":"5","filename":"a.png","content_type":"image/png","url":"http://x/a.png","size":3}],
    "message_reference":{"message_id":"8"},"extra":{"deep":[1,2,3]}}})");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->op, 0);
  EXPECT_EQ(p->s, 5);
  EXPECT_EQ(p->t, "MESSAGE_CREATE");
  Message m;
  ASSERT_FALSE(DecodeMessage(p->d, &m));
  EXPECT_EQ(m.id, "1");
  EXPECT_EQ(m.guild_id, "3");
  ASSERT_TRUE(m.author);
  EXPECT_EQ(m.author->id, "4");
  ASSERT_EQ(m.mentions.size(), 1u);
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].content_type, "image/png");
  EXPECT_EQ(m.referenced_message_id, "8");

  Interaction in;
  ASSERT_FALSE(DecodeInteraction(Json::parse(R"({"id":"11","token":"t","type":3,"channel_id":"2",
    "member":{"user":{"id":"4"}},"message":{"id":"12"},"data":{"custom_id":"/stop x","component_type":2}})"),
                                 &in));
  EXPECT_TRUE(in.has_component_data);
  EXPECT_EQ(in.member_user->id, "4");
  EXPECT_EQ(in.message_id, "12");
  EXPECT_EQ(in.custom_id, "/stop x");

  Ready r;
  ASSERT_FALSE(DecodeReady(Json::parse(R"({"user":{"id":"9","bot":true},"session_id":"s","resume_gateway_url":"wss://r"})"), &r));
  EXPECT_EQ(r.user.id, "9");
  EXPECT_EQ(r.resume_gateway_url, "wss://r");
  EXPECT_EQ(*DecodeHello(Json::parse(R"({"heartbeat_interval":41250})")), 41250);
}

TEST(PayloadTest, RefusesMalformedInput) {
  const std::vector<std::string> bad = {
      "", "nul", "[1]", R"({"d":1})", R"({"op":"0"})", R"({"op":0,"s":"x"})", R"({"op":0,"t":5})",
      R"({"op":-1})", std::string(600, '[') + std::string(600, ']'),
  };
  for (const auto& b : bad) EXPECT_FALSE(DecodePayload(b).ok()) << b;
  Message m;
  EXPECT_TRUE(DecodeMessage(Json::parse(R"({"author":"me"})"), &m));
  EXPECT_TRUE(DecodeMessage(Json::parse(R"({"mentions":{}})"), &m));
  EXPECT_TRUE(DecodeMessage(Json::parse(R"({"attachments":[1]})"), &m));
  EXPECT_FALSE(DecodeHello(Json::parse(R"({"heartbeat_interval":0})")).ok());
  EXPECT_FALSE(DecodeHello(Json::parse(R"({"heartbeat_interval":"5"})")).ok());
  // Invalid UTF-8 in a string does not fail the payload (lenient strings).
  EXPECT_TRUE(DecodePayload("{\"op\":0,\"t\":\"X\",\"d\":{\"content\":\"\xff\"}}").ok());
}

TEST(EscapePathSegmentTest, EncodesEmoji) {
  EXPECT_EQ(EscapePathSegment("👀"), "%F0%9F%91%80");
  EXPECT_EQ(EscapePathSegment("name:123"), "name%3A123");
}

}  // namespace
}  // namespace parleyd::discord
