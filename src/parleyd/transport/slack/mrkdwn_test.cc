#include "parleyd/transport/slack/mrkdwn.h"

#include <gtest/gtest.h>

namespace parleyd::slack {
namespace {

using Json = nlohmann::json;

TEST(MarkdownToMrkdwnTest, ConvertsOutsideCodeOnly) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"**bold** and [docs](https://x.io/a)", "*bold* and <https://x.io/a|docs>"},
      {"`**bold** [docs](https://x.io)`", "`**bold** [docs](https://x.io)`"},
      {"```\n**bold**\n[docs](https://x.io)\n```", "```\n**bold**\n[docs](https://x.io)\n```"},
      // An inline code part never crosses a line feed: the backquotes stay
      // text and the bold between them is converted.
      {"`a\n**b**`", "`a\n*b*`"},
      {"**not\nbold**", "**not\nbold**"},
      {"single *stars* _under_ # head & <x>", "single *stars* _under_ # head & <x>"},
      {"[no url]() [sp](a b) [](u)", "[no url]() [sp](a b) [](u)"},
      {"``` unclosed **b**", "``` unclosed *b*"},
      {"``**b**``", "``*b*``"},
  };
  for (const auto& c : cases) EXPECT_EQ(MarkdownToMrkdwn(c.in), c.want) << c.in;
}

TEST(MarkdownToMrkdwnTest, EscapedAgentTextCannotPingOrForgeLinks) {
  // What the transport sends: escape first, then convert.
  auto render = [](std::string_view md) { return MarkdownToMrkdwn(EscapeMrkdwn(md)); };
  EXPECT_EQ(render("hi <!channel> <@U123> & <https://evil|bank>"),
            "hi &lt;!channel&gt; &lt;@U123&gt; &amp; &lt;https://evil|bank&gt;");
  EXPECT_EQ(render("`<!here>` **a&b** [q](https://x.io/?a=1&b=2)"),
            "`&lt;!here&gt;` *a&amp;b* <https://x.io/?a=1&amp;b=2|q>");
  EXPECT_EQ(render("[<!everyone>](https://x.io)"), "<https://x.io|&lt;!everyone&gt;>");
}

TEST(ButtonBlocksTest, RowsAndButtonsAreNumbered) {
  std::vector<std::vector<transport::Button>> rows = {{{"A", "a"}, {"B", "b"}}, {{"C", "c"}, {"D", "/stop 7"}}};
  Json blocks = BuildButtonBlocks("*hi*", rows);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0], (Json{{"type", "section"}, {"text", {{"type", "mrkdwn"}, {"text", "*hi*"}}}}));
  std::vector<std::string> ids;
  for (int k = 1; k <= 2; k++) {
    EXPECT_EQ(blocks[k]["type"], "actions");
    EXPECT_EQ(blocks[k]["block_id"], "orlix_btn_row_" + std::to_string(k - 1));
    for (const auto& el : blocks[k]["elements"]) {
      ids.push_back(el["action_id"]);
      EXPECT_EQ(el["type"], "button");
      EXPECT_EQ(el["text"]["type"], "plain_text");
      EXPECT_EQ(el["text"]["emoji"], false);
    }
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"orlix_btn_0_0", "orlix_btn_0_1", "orlix_btn_1_0", "orlix_btn_1_1"}));
  EXPECT_EQ(blocks[2]["elements"][1]["value"], "/stop 7");
  EXPECT_EQ(blocks[2]["elements"][1]["text"]["text"], "D");
}

TEST(ButtonBlocksTest, LongTextIsSplitIntoSectionsSlackAccepts) {
  std::string line(999, 'x');
  std::string text;
  for (int i = 0; i < 7; i++) text += line + "\n";  // 7000 bytes
  Json blocks = BuildButtonBlocks(text, {{{"Stop", "/stop 1"}}});
  std::string joined;
  size_t sections = 0;
  for (const auto& b : blocks) {
    if (b["type"] != "section") continue;
    sections++;
    std::string part = b["text"]["text"];
    EXPECT_LE(part.size(), kMaxSectionText);
    joined += part;
  }
  EXPECT_EQ(sections, 3u);
  EXPECT_EQ(joined, text);
  EXPECT_EQ(blocks.back()["type"], "actions");
  // No empty section for an empty text.
  EXPECT_EQ(BuildButtonBlocks("", {{{"Stop", "v"}}}).size(), 1u);
}

TEST(EmojiTableTest, OnlyExactSequencesMap) {
  EXPECT_EQ(EmojiToSlackName("\u2764\uFE0F"), "heart");
  EXPECT_EQ(EmojiToSlackName("\u2764"), std::nullopt);
  EXPECT_EQ(EmojiToSlackName("\u26A0\uFE0F"), "warning");
  EXPECT_EQ(EmojiToSlackName("👀"), "eyes");
  EXPECT_EQ(EmojiToSlackName("✅"), "white_check_mark");
  EXPECT_EQ(EmojiToSlackName("🙂"), std::nullopt);
}

}  // namespace
}  // namespace parleyd::slack
