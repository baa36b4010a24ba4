#include "parleyd/transport/telegram/markdown.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace parleyd::telegram {
namespace {

TEST(MarkdownToHTMLTest, RendersTheSupportedSubset) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a < b > c & d", "a &lt; b &gt; c &amp; d"},
      {"**bold** and *it*", "<b>bold</b> and <i>it</i>"},
      {"**never closed", "**never closed"},
      {"a * b", "a * b"},
      {"**a*b**", "<b>a*b</b>"},
      {"use `x<y` now", "use <code>x&lt;y</code> now"},
      {"empty `` span", "empty <code></code> span"},
      {"one ` tick", "one ` tick"},
      // A quote in a URL or a language word is escaped inside the attribute.
      {"[site](https://e.org/?a=1&b=\"2\")", "<a href=\"https://e.org/?a=1&amp;b=&quot;2&quot;\">site</a>"},
      {"```a\"b\nx\n```", "<pre><code class=\"language-a&quot;b\">x</code></pre>"},
      // Emphasis never spans a line break, and "*" or "**" followed by white
      // space opens nothing: a Markdown list stays a list.
      {"* one\n* two", "* one\n* two"},
      {"* one *it*\n* two", "* one <i>it</i>\n* two"},
      {"*a\nb*", "*a\nb*"},
      {"**a\nb**", "**a\nb**"},
      {"** a ** b", "** a ** b"},
      {"**a** *b*\n**c**", "<b>a</b> <i>b</i>\n<b>c</b>"},
      {"[**b**](u)", "<a href=\"u\"><b>b</b></a>"},
      {"[x]()", "[x]()"},
      {"[x] (u)", "[x] (u)"},
      {"```json\n{\"a\":1}\n```", "<pre><code class=\"language-json\">{\"a\":1}</code></pre>"},
      {"```\nplain <b>\n```", "<pre>plain &lt;b&gt;</pre>"},
      {"```two words\ncode\n```", "<pre>two words\ncode</pre>"},
      {"```inline```", "<pre>inline</pre>"},
      {"before ```py\nx = 1\nrest", "before <pre><code class=\"language-py\">x = 1\nrest</code></pre>"},
      {"*a* ```\n**no** bold\n``` **yes**", "<i>a</i> <pre>**no** bold</pre> <b>yes</b>"},
      {"中文 **粗体**", "中文 <b>粗体</b>"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MarkdownToHTML(in), want) << in;
}

}  // namespace
}  // namespace parleyd::telegram
