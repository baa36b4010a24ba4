// Fuzz target: the Telegram transport's Markdown to HTML conversion. The
// output must be HTML the Bot API accepts: only its tags (b, i, code, pre,
// a href, code class="language-..." directly inside pre), balanced, every
// & < > in text escaped as an entity, attribute values quoted with their
// quotes escaped; and valid UTF-8 stays valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "parleyd/transport/telegram/markdown.h"

namespace {

void Check(bool ok, const std::string& what, std::string_view html) {
  if (!ok) {
    fprintf(stderr, "markdown_fuzz: %s in %.*s\n", what.c_str(), static_cast<int>(std::min<size_t>(html.size(), 400)),
            html.data());
    abort();
  }
}

bool StartsWith(std::string_view s, size_t i, std::string_view p) { return s.substr(i, p.size()) == p; }

// Reads an attribute value up to its closing quote; entities only.
size_t AttributeEnd(std::string_view html, size_t i) {
  while (i < html.size() && html[i] != '"') {
    Check(html[i] != '<' && html[i] != '>', "raw < or > in an attribute", html);
    if (html[i] == '&') {
      Check(StartsWith(html, i, "&amp;") || StartsWith(html, i, "&lt;") || StartsWith(html, i, "&gt;") ||
                StartsWith(html, i, "&quot;"),
            "unknown entity in an attribute", html);
    }
    ++i;
  }
  Check(i < html.size(), "unterminated attribute", html);
  return i;
}

void Validate(std::string_view html) {
  std::vector<std::string> open;
  size_t i = 0;
  while (i < html.size()) {
    char c = html[i];
    if (c == '&') {
      Check(StartsWith(html, i, "&amp;") || StartsWith(html, i, "&lt;") || StartsWith(html, i, "&gt;"),
            "unknown entity", html);
      ++i;
      continue;
    }
    Check(c != '>', "raw >", html);
    if (c != '<') {
      ++i;
      continue;
    }
    if (StartsWith(html, i, "</")) {
      size_t end = html.find('>', i);
      Check(end != std::string_view::npos, "unterminated end tag", html);
      std::string name(html.substr(i + 2, end - i - 2));
      Check(!open.empty() && open.back() == name, "unbalanced </" + name + ">", html);
      open.pop_back();
      i = end + 1;
      continue;
    }
    std::string name;
    if (StartsWith(html, i, "<b>") || StartsWith(html, i, "<i>")) {
      name = html.substr(i + 1, 1);
      i += 3;
    } else if (StartsWith(html, i, "<pre>")) {
      name = "pre";
      i += 5;
    } else if (StartsWith(html, i, "<code>")) {
      name = "code";
      i += 6;
    } else if (StartsWith(html, i, "<code class=\"language-")) {
      Check(!open.empty() && open.back() == "pre", "code with a class outside pre", html);
      size_t end = AttributeEnd(html, i + 22);
      Check(StartsWith(html, end, "\">"), "malformed code tag", html);
      name = "code";
      i = end + 2;
    } else if (StartsWith(html, i, "<a href=\"")) {
      size_t end = AttributeEnd(html, i + 9);
      Check(StartsWith(html, end, "\">"), "malformed a tag", html);
      name = "a";
      i = end + 2;
    } else {
      Check(false, "raw < or unknown tag", html);
    }
    for (const std::string& o : open) {
      Check(o != name, "<" + name + "> nested in itself", html);
      Check((o != "code" && o != "pre") || name == "code", "tag inside code or pre", html);
    }
    open.push_back(name);
  }
  Check(open.empty(), "unclosed tags", html);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view md(reinterpret_cast<const char*>(data), size);
  std::string html = parleyd::telegram::MarkdownToHTML(md);
  Validate(html);
  if (base::IsValidUTF8(md)) Check(base::IsValidUTF8(html), "invalid UTF-8 from valid input", html);
  std::string esc = parleyd::telegram::EscapeHTML(md);
  Check(esc.find_first_of("<>") == std::string::npos, "EscapeHTML left < or >", esc);
  return 0;
}
