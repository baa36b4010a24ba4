#include "parleyd/transport/slack/inbound.h"

#include <gtest/gtest.h>

namespace parleyd::slack {
namespace {

TEST(StripBotMentionTest, RemovesBothFormsOfTheBotsMentionOnly) {
  EXPECT_EQ(StripBotMention("<@UBOT> hello", "UBOT"), "hello");
  EXPECT_EQ(StripBotMention(" <@UBOT|parley> hi <@U2> <@UBOT>", "UBOT"), "hi <@U2>");
  EXPECT_EQ(StripBotMention("<@UBOTX> x", "UBOT"), "<@UBOTX> x");
  EXPECT_EQ(StripBotMention("  <@UBOT>  ", ""), "<@UBOT>");
  EXPECT_EQ(StripBotMention("<@U.*> a", "U.*"), "a");
}

}  // namespace
}  // namespace parleyd::slack
