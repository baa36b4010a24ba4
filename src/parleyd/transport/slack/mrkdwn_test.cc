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

// Parts stay within the limit, join to the whole text and are never cut
// inside an entity, a link or a character.
TEST(SplitMrkdwnTest, CutsOnlyWhereTheTextStaysWhole) {
  struct Case {
    std::string name;
    std::string text;
    size_t max;
    std::vector<std::string> want;  // empty: only the invariants are checked
  };
  const Case cases[] = {
      {"fits", "a &amp; b", 9, {"a &amp; b"}},
      {"entity at the cut", "abcd&amp;e", 6, {"abcd", "&amp;e"}},
      {"every entity", "&lt;&gt;&amp;", 5, {"&lt;", "&gt;", "&amp;"}},
      {"link at the cut (one longer than a part is cut)", "see <https://x.io|doc> now", 12, {"see ", "<https://x.i", "o|doc> now"}},
      {"line feed in the second half", "aaaa\nbbbbbb", 8, {"aaaa\n", "bbbbbb"}},
      {"line feed too early", "a\nbbbbbbbbb", 8, {"a\nbbbbbb", "bbb"}},
      {"characters", "中文字", 2, {"中文", "字"}},
      {"astral counts two", "😀😀😀", 3, {"😀", "😀", "😀"}},
      {"empty", "", 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = SplitMrkdwn(c.text, c.max);
    EXPECT_EQ(parts, c.want);
  }
  // A long escaped text of mixed content.
  std::string text;
  for (int i = 0; i < 3000; i++) text += EscapeMrkdwn("R&D <x> 中 😀 [l](https://e.io/" + std::to_string(i) + ")\n");
  text = MarkdownToMrkdwn(text);
  auto parts = SplitMrkdwn(text, kMaxMessageText);
  ASSERT_GT(parts.size(), 1u);
  std::string joined;
  for (const auto& p : parts) {
    EXPECT_LE(SlackLength(p), kMaxMessageText);
    EXPECT_NE(p.back(), '&');
    EXPECT_EQ(p.find("&amp;", p.size() >= 4 ? p.size() - 4 : 0), std::string::npos);
    joined += p;
  }
  EXPECT_EQ(joined, text);
}

TEST(PlanMessagesTest, EveryMessageStaysWithinSlacksLimits) {
  const std::vector<std::vector<transport::Button>> stop = {{{"Stop", "/stop 1"}}};
  // A short text with buttons: one message, section and actions.
  auto one = PlanMessages("hi", stop);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].text, "hi");
  ASSERT_EQ(one[0].blocks.size(), 2u);
  EXPECT_EQ(one[0].blocks[1]["type"], "actions");
  EXPECT_EQ(PlanMessages("", {}).size(), 1u);

  struct Case {
    std::string name;
    std::string text;
    std::vector<std::vector<transport::Button>> rows;
  };
  std::string wide;  // 4-byte characters: 45,000 of them count 90,000
  for (int i = 0; i < 45000; i++) wide += "😀";
  std::string lines;  // many short sections: a line feed every 1,600 characters
  for (int i = 0; i < 80; i++) lines += std::string(1599, 'x') + "\n";
  const Case cases[] = {
      {"long plain", std::string(100001, 'a'), {}},
      {"astral with a button", wide, stop},
      {"lines with a button", lines, stop},
      {"many rows", "text", std::vector<std::vector<transport::Button>>(60, {{"B", "v"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = PlanMessages(c.text, c.rows);
    std::string joined;
    for (size_t i = 0; i < parts.size(); i++) {
      EXPECT_LE(SlackLength(parts[i].text), kMaxMessageText);
      if (parts[i].blocks.is_array()) {
        EXPECT_EQ(i, parts.size() - 1) << "only the last part carries blocks";
        EXPECT_LE(parts[i].blocks.size(), kMaxBlocks);
        std::string sections;
        for (const auto& b : parts[i].blocks) {
          if (b["type"] != "section") continue;
          EXPECT_LE(SlackLength(b["text"]["text"].get<std::string>()), kMaxSectionText);
          sections += b["text"]["text"].get<std::string>();
        }
        EXPECT_EQ(sections, parts[i].text);
      }
      joined += parts[i].text;
    }
    EXPECT_EQ(joined, c.text);
    EXPECT_EQ(parts.back().blocks.is_array(), !c.rows.empty());
  }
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
