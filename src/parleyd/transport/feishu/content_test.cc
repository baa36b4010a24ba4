// The inbound content decoders, the outbound card documents, the file-type
// table and the stream table.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parleyd/transport/feishu/cards.h"
#include "parleyd/transport/feishu/content.h"
#include "parleyd/transport/feishu/streams.h"

namespace parleyd::feishu {
namespace {

using ::testing::ElementsAre;

TEST(FeishuContent, TextDropsMentionKeysAndTrims) {
  struct Case {
    std::string content;
    std::vector<std::string> keys;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"text":"@_user_1 hello"})", {"@_user_1"}, "hello"},
      {R"({"text":"@_user_1"})", {"@_user_1"}, ""},
      {R"({"text":"a @_user_1 b @_user_1 c @_user_2"})", {"@_user_1", "@_user_2"}, "a  b  c"},
      {R"({"text":"\u3000 全角空白 \n"})", {}, "全角空白"},
      {R"({"text":"x"})", {""}, "x"},
      {"", {}, ""},
      {"not json", {}, ""},
      {R"({"text":5})", {}, ""},
      {R"(["text"])", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractText(c.content, c.keys), c.want) << c.content;
}

TEST(FeishuContent, PostFlattening) {
  PostContent p = extractPost(
      R"({"title":"T","content":[[{"tag":"text","text":"see "},{"tag":"a","text":"docs","href":"u"}]]})");
  EXPECT_EQ(p.text, "T\nsee docs(u)");
  EXPECT_TRUE(p.image_keys.empty());

  p = extractPost(R"({"title":"","content":[[{"tag":"at","user_name":"Ann"},{"tag":"text","text":" hi"}],)"
                  R"([{"tag":"img","image_key":"img_1"},{"tag":"a","text":"bare"}],)"
                  R"([{"tag":"img","image_key":""},{"tag":"emotion","text":"x"},{"tag":"img","image_key":"img_2"}]]})");
  EXPECT_EQ(p.text, "@Ann hi\nbare");
  EXPECT_THAT(p.image_keys, ElementsAre("img_1", "img_2"));

  // Code blocks stay code: fenced, on lines of their own, with the language.
  p = extractPost(R"({"title":"","content":[[{"tag":"text","text":"try:"}],)"
                  R"([{"tag":"code_block","language":"GO","text":"func main() {\n}\n"}],)"
                  R"([{"tag":"text","text":"then "},{"tag":"code_block","text":"ls -l"}]]})");
  EXPECT_EQ(p.text, "try:\n```go\nfunc main() {\n}\n```\nthen \n```\nls -l\n```");

  // An image-only post has no text.
  p = extractPost(R"({"content":[[{"tag":"img","image_key":"k"}]]})");
  EXPECT_EQ(p.text, "");
  EXPECT_THAT(p.image_keys, ElementsAre("k"));

  for (const char* bad : {"", "{", R"({"title":1})", R"({"content":{}})", R"({"content":[{}]})",
                          R"({"content":[[{"tag":"img","image_key":7}]]})"}) {
    PostContent b = extractPost(bad);
    EXPECT_EQ(b.text, "") << bad;
    EXPECT_TRUE(b.image_keys.empty()) << bad;
  }
}

TEST(FeishuContent, ImageAndFileKeys) {
  EXPECT_EQ(extractImageKey(R"({"image_key":"img_v2_1"})"), "img_v2_1");
  EXPECT_EQ(extractImageKey("garbage"), "");
  FileRef f = extractFile(R"({"file_key":"file_1","file_name":"a.pdf"})");
  EXPECT_EQ(f.key, "file_1");
  EXPECT_EQ(f.name, "a.pdf");
  EXPECT_EQ(extractFile(R"({"file_key":"k","file_name":3})").key, "");
}

TEST(FeishuCards, DocumentsHaveSortedKeys) {
  EXPECT_EQ(staticMarkdownCard("**hi** <at>"),
            R"({"body":{"elements":[{"content":"**hi** <at>","tag":"markdown"}]},"config":{"update_multi":true},)"
            R"("schema":"2.0"})");
  EXPECT_EQ(staticMarkdownCard(""),
            R"({"body":{"elements":[{"content":"","tag":"markdown"}]},"config":{"update_multi":true},"schema":"2.0"})");
  EXPECT_EQ(streamingCard(""),
            R"({"body":{"elements":[{"content":" ","element_id":"streaming_text","tag":"markdown"}]},)"
            R"("config":{"update_multi":true,"wide_screen_mode":true},"schema":"2.0"})");
  EXPECT_EQ(streamingSettings(true), R"({"config":{"streaming_mode":true}})");
  EXPECT_EQ(streamingSettings(false), R"({"config":{"streaming_mode":false}})");
  EXPECT_EQ(cardReference("c1"), R"({"data":{"card_id":"c1"},"type":"card"})");
  EXPECT_EQ(imageContent("i"), R"({"image_key":"i"})");
  EXPECT_EQ(fileContent("f"), R"({"file_key":"f"})");
}

TEST(FeishuCards, FileTypes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Report.PDF", "pdf"},   {"a.doc", "doc"},      {"a.DOCX", "doc"},    {"b.xls", "xls"},
      {"b.xlsx", "xls"},       {"c.ppt", "ppt"},      {"c.pptx", "ppt"},    {"v.mp4", "mp4"},
      {"v.opus", "opus"},      {"archive.tar.gz", "stream"}, {"README", "stream"}, {"dir.pdf/notes", "stream"},
      {"/tmp/x/deck.pptx", "ppt"}, {"", "stream"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(feishuFileType(name), want) << name;
}

TEST(FeishuStreams, SequencesAndOldestFirstEviction) {
  streamTable t(3);
  t.adopt("m1", "c1", 1);
  EXPECT_EQ(t.next("m1")->sequence, 2);
  EXPECT_EQ(t.next("m1")->sequence, 3);
  EXPECT_EQ(t.next("m1")->card_id, "c1");
  t.adopt("m2", "c2", 1);
  t.adopt("m3", "c3", 1);
  // Replacing a known stream keeps its place in the order.
  t.adopt("m1", "c1b", 1);
  EXPECT_EQ(t.next("m1")->card_id, "c1b");
  t.adopt("m4", "c4", 1);
  EXPECT_FALSE(t.contains("m1"));
  EXPECT_TRUE(t.contains("m2") && t.contains("m3") && t.contains("m4"));
  EXPECT_EQ(t.size(), 3u);
  auto end = t.unregisterNext("m3");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->sequence, 2);
  EXPECT_FALSE(t.unregisterNext("m3"));
  // After an unregister the table has room again: nothing is evicted.
  t.adopt("m5", "c5", 1);
  EXPECT_TRUE(t.contains("m2") && t.contains("m4") && t.contains("m5"));
}

TEST(FeishuStreams, ConcurrentEditsGetDistinctNumbers) {
  streamTable t;
  t.adopt("m", "c", 1);
  std::vector<std::vector<int32_t>> got(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 500; k++) got[i].push_back(t.next("m")->sequence);
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int32_t> all;
  for (const auto& g : got) {
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
    all.insert(all.end(), g.begin(), g.end());
  }
  std::sort(all.begin(), all.end());
  for (size_t i = 0; i < all.size(); i++) ASSERT_EQ(all[i], static_cast<int32_t>(i + 2));
}

}  // namespace
}  // namespace parleyd::feishu
