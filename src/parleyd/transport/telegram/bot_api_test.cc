// The Bot API client: record decoding and the reading of answers.
#include "parleyd/transport/telegram/bot_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_telegram/fake_telegram.h"

namespace parleyd::telegram {
namespace {

Json Parsed(const std::string& text) {
  auto j = base::ParseJSON(text);
  EXPECT_TRUE(j.ok()) << text;
  return j.ok() ? *j : Json();
}

TEST(DecodeUpdateTest, ReadsTheRecordsTheTransportUses) {
  update u;
  ASSERT_FALSE(DecodeUpdate(Parsed(R"({"update_id":7,"message":{"message_id":9,"from":{"id":42,"is_bot":false,
      "username":"u"},"chat":{"id":-5,"type":"group"},"text":"hi","caption":"c","date":1,"unknown":{"x":[1]},
      "reply_to_message":{"message_id":8,"chat":{"id":-5}},"photo":[{"file_id":"p","width":90,"height":60}],
      "document":{"file_id":"d","file_name":"a.pdf"},"voice":{"file_id":"v"}}})"),
                            &u));
  EXPECT_EQ(u.update_id, 7);
  ASSERT_TRUE(u.message);
  const tgMessage& m = *u.message;
  EXPECT_EQ(m.message_id, 9);
  ASSERT_TRUE(m.from);
  EXPECT_EQ(m.from->id, 42);
  EXPECT_EQ(m.from->username, "u");
  EXPECT_EQ(m.chat.id, -5);
  EXPECT_EQ(m.chat.type, "group");
  EXPECT_EQ(m.text, "hi");
  ASSERT_TRUE(m.reply_to_message);
  EXPECT_EQ(m.reply_to_message->message_id, 8);
  ASSERT_EQ(m.photo.size(), 1u);
  EXPECT_EQ(m.photo[0].width * m.photo[0].height, 5400);
  EXPECT_EQ(m.document->file_name, "a.pdf");
  EXPECT_EQ(m.voice_file_id, "v");
  EXPECT_FALSE(u.callback_query);

  update q;
  ASSERT_FALSE(DecodeUpdate(
      Parsed(R"({"update_id":8,"message":null,"callback_query":{"id":"c1","from":{"id":3},"data":"yes"}})"), &q));
  EXPECT_FALSE(q.message);
  ASSERT_TRUE(q.callback_query);
  EXPECT_EQ(q.callback_query->from.id, 3);
  EXPECT_EQ(q.callback_query->data, "yes");
  EXPECT_FALSE(q.callback_query->message);
}

TEST(DecodeUpdateTest, AWrongTypeOrAnOutOfRangeNumberIsAnError) {
  const std::vector<std::string> bad = {
      R"([])",
      R"({"update_id":"5"})",
      R"({"update_id":1.5})",
      R"({"update_id":1e300})",
      R"({"update_id":18446744073709551615})",
      R"({"update_id":1,"message":[]})",
      R"({"update_id":1,"message":{"from":{"id":"x"}}})",
      R"({"update_id":1,"message":{"photo":{}}})",
      R"({"update_id":1,"message":{"photo":[{"width":3000000000,"height":1}]}})",
      R"({"update_id":1,"message":{"reply_to_message":{"message_id":"x"}}})",
      R"({"update_id":1,"callback_query":{"from":7}})",
  };
  for (const auto& text : bad) {
    update u;
    EXPECT_TRUE(DecodeUpdate(Parsed(text), &u)) << text;
  }
}

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(BotAPITest, AnswersAreReadThroughTheDepthLimitedParser) {
  fake_telegram::FakeTelegram fake;
  ASSERT_FALSE(fake.Start());
  BotAPI api(fake.base_url(), fake.token());
  auto ctx = base::Background();

  // A result nested 100,000 levels deep is an error, not a stack overflow.
  fake.FailNextRaw("sendMessage", 200, R"({"ok":true,"result":{"message_id":1,"x":)" + Nested(100000) + "}}");
  Json result;
  int status = 0;
  base::Error e = api.Call(ctx, "sendMessage", Json{{"chat_id", "1"}, {"text", "x"}}, &result, &status);
  EXPECT_EQ(e.message(), "telegram sendMessage: decode: invalid JSON in HTTP 200 response");
  EXPECT_EQ(status, 200);

  // A lone surrogate is read as the replacement character.
  fake.FailNextRaw("getMe", 200, R"({"ok":true,"result":{"id":1,"username":"b\ud83dt"}})");
  ASSERT_FALSE(api.Call(ctx, "getMe", Json::object(), &result));
  EXPECT_EQ(result["username"], "b\xEF\xBF\xBDt");

  // The HTTP status of an answer that is not JSON is reported.
  fake.FailNextRaw("getMe", 404, "<html>Not Found</html>");
  e = api.Call(ctx, "getMe", Json::object(), &result, &status);
  EXPECT_EQ(e.message(), "telegram getMe: decode: invalid JSON in HTTP 404 response");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(e.As<APIError>(), nullptr);

  // A refusal carries the API's code and description.
  fake.FailNext("getMe", 409, "Conflict: terminated by other getUpdates request");
  e = api.Call(ctx, "getMe", Json::object(), &result, &status);
  EXPECT_EQ(e.message(), "telegram getMe: api error 409: Conflict: terminated by other getUpdates request");
  ASSERT_NE(e.As<APIError>(), nullptr);
  EXPECT_EQ(e.As<APIError>()->code, 409);
}

}  // namespace
}  // namespace parleyd::telegram
