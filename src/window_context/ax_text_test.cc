#include "window_context/ax_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/wctx_fake/fake_platform.h"

namespace window_context {
namespace {

using testing::FakeElement;
using testing::FakePlatform;
using Elem = std::shared_ptr<FakeElement>;

Elem E(const std::string& title = "") {
  auto e = std::make_shared<FakeElement>(title);
  if (!title.empty()) e->Str("AXTitle", title);
  return e;
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

TEST(ResolveTargetWindow, PrefersFocusedThenMainThenFirstWindow) {
  Elem focused = E("focused"), main = E("main"), w1 = E("w1"), w2 = E("w2");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, AXValue>> attributes;
    Elem want;
  };
  const std::vector<Case> cases = {
      {"focused", {{"AXFocusedWindow", AXValue::Element(focused)}, {"AXMainWindow", AXValue::Element(main)}}, focused},
      {"main when no focused", {{"AXMainWindow", AXValue::Element(main)}, {"AXWindows", AXValue::ElementList({w1})}}, main},
      {"focused of another type", {{"AXFocusedWindow", AXValue::String("x")}, {"AXMainWindow", AXValue::Element(main)}}, main},
      {"first of the windows", {{"AXWindows", AXValue::ElementList({w1, w2})}}, w1},
      {"no windows", {{"AXWindows", AXValue::ElementList({})}}, nullptr},
      {"windows of another type", {{"AXWindows", AXValue::Other()}}, nullptr},
      {"nothing", {}, nullptr},
  };
  for (const Case& c : cases) {
    FakeElement app;
    for (const auto& [name, value] : c.attributes) app.Set(name, value);
    EXPECT_EQ(ResolveTargetWindow(app), c.want) << c.name;
  }
}

TEST(NormalizeDocumentPath, FileURLsBecomePathsOtherTextsPassThrough) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"file:///Users/me/My%20Notes.txt", "/Users/me/My Notes.txt"},
      {"file://localhost/tmp/a.txt", "/tmp/a.txt"},
      {"file:///tmp/dir/", "/tmp/dir"},
      {"file:///", "/"},
      {"file:///tmp/%E4%BD%A0%E5%A5%BD.md", "/tmp/你好.md"},
      {"file:///tmp/a.txt?version=2#top", "/tmp/a.txt"},
      // Not a well-formed URL: the rest decoded as it stands.
      {"file:///tmp/my notes.txt", "/tmp/my notes.txt"},
      {"file:///tmp/r%C3%A9sum%C3%A9 2.txt", "/tmp/résumé 2.txt"},
      {"file:///tmp/é.txt", "/tmp/é.txt"},
      // Escapes that do not decode: the rest unchanged.
      {"file:///tmp/100%.txt", "/tmp/100%.txt"},
      {"file:///tmp/%FF.txt", "/tmp/%FF.txt"},
      {"https://example.com/a%20b", "https://example.com/a%20b"},
      {"FILE:///tmp/a.txt", "FILE:///tmp/a.txt"},
      {"/plain/path.txt", "/plain/path.txt"},
      {"Untitled", "Untitled"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeDocumentPath(c.in), c.want) << c.in;
}

TEST(DocumentPathOf, MissingEmptyOrNonStringGivesNothing) {
  FakeElement missing, empty, number, url;
  empty.Str("AXDocument", "");
  number.Set("AXDocument", AXValue::Other());
  url.Str("AXDocument", "file:///a%20b");
  EXPECT_EQ(DocumentPathOf(missing), std::nullopt);
  EXPECT_EQ(DocumentPathOf(empty), std::nullopt);
  EXPECT_EQ(DocumentPathOf(number), std::nullopt);
  EXPECT_EQ(DocumentPathOf(url), "/a b");
}

TEST(CollectAXText, DepthFirstInDocumentOrder) {
  FakePlatform p;
  Elem root = E("root"), a = E("a"), a1 = E("a1"), a2 = E("a2"), b = E("b"), b1 = E("b1");
  a->Children({a1, a2});
  b->Children({b1});
  root->Children({a, b});
  EXPECT_EQ(CollectAXText(root, p), "root\na\na1\na2\nb\nb1");
}

TEST(CollectAXText, ReadsTitleDescriptionHelpValueTrimmed) {
  FakePlatform p;
  Elem e = E();
  e->Str("AXValue", "\tvalue\n")
      .Str("AXHelp", "help")
      .Str("AXDescription", "\u3000description\u00a0")
      .Str("AXTitle", "  title  ");
  Elem blank = E();
  blank->Str("AXTitle", " \n\t ").Set("AXValue", AXValue::Other());
  Elem root = E();
  root->Children({e, blank});
  EXPECT_EQ(CollectAXText(root, p), "title\ndescription\nhelp\nvalue");
}

TEST(CollectAXText, NothingFoundGivesNothing) {
  FakePlatform p;
  EXPECT_EQ(CollectAXText(nullptr, p), std::nullopt);
  Elem root = E();
  root->Children({E(), E()});
  EXPECT_EQ(CollectAXText(root, p), std::nullopt);
}

TEST(CollectAXText, PasswordFieldValueIsNeverRead) {
  for (const char* attribute : {"AXRole", "AXSubrole"}) {
    FakePlatform p;
    Elem secure = E("Password");
    secure->Str(attribute, "AXSecureTextField").Str("AXHelp", "your password").Str("AXValue", "hunter2");
    Elem inside = E("inside");
    inside->Str("AXValue", "shown");
    secure->Children({inside});
    Elem plain = E();
    plain->Str("AXRole", "AXTextField").Str("AXValue", "visible");
    Elem root = E();
    root->Children({secure, plain});

    EXPECT_EQ(CollectAXText(root, p), "Password\nyour password\ninside\nshown\nvisible") << attribute;
    for (const std::string& read : secure->reads) EXPECT_NE(read, "AXValue") << attribute;
  }
}

TEST(CollectAXText, StopsAfter20000Elements) {
  FakePlatform p;
  Elem root = E("e0");
  std::vector<Elem> kids;
  for (int i = 1; i <= 20005; i++) kids.push_back(E("e" + std::to_string(i)));
  root->Children(kids);
  std::optional<std::string> text = CollectAXText(root, p);
  ASSERT_TRUE(text);
  std::vector<std::string> lines = Lines(*text);
  ASSERT_EQ(lines.size(), 20000u);
  EXPECT_EQ(lines.front(), "e0");
  EXPECT_EQ(lines.back(), "e19999");
  EXPECT_TRUE(kids[20000]->reads.empty());
}

TEST(CollectAXText, StopsAtTheDeadline) {
  FakePlatform p;
  p.tick = std::chrono::seconds(1);  // every look at the clock is one second later
  Elem root = E("n0");
  Elem parent = root;
  for (int i = 1; i < 20; i++) {
    Elem child = E("n" + std::to_string(i));
    parent->Children({child});
    parent = child;
  }
  // Start at 1 s (deadline 9 s); the element taken at 9 s is not visited.
  std::optional<std::string> text = CollectAXText(root, p);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "n0\nn1\nn2\nn3\nn4\nn5\nn6");
}

TEST(CollectAXText, StopsWhenTheTextReachesTwoMebicharacters) {
  FakePlatform p;
  const std::string half(1048575, 'a');  // 1048576 with its line feed
  Elem first = E(half);
  Elem second = E(std::string(1048575, 'b'));
  second->Str("AXDescription", "after the limit");
  Elem third = E("third");
  Elem root = E();
  root->Children({first, second, third});
  std::optional<std::string> text = CollectAXText(root, p);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, half + "\n" + std::string(1048575, 'b'));
  EXPECT_TRUE(third->reads.empty());
}

TEST(CollectAXText, CountsCharactersNotBytes) {
  FakePlatform p;
  std::string wide;
  for (int i = 0; i < 1048575; i++) wide += "\u00e9";  // two bytes each
  Elem root = E();
  root->Children({E(wide), E("x"), E("y")});
  EXPECT_EQ(CollectAXText(root, p), wide + "\nx\ny");
}

}  // namespace
}  // namespace window_context
