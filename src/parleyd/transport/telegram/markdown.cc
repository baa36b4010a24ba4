#include "parleyd/transport/telegram/markdown.h"

#include "base/text.h"

namespace parleyd::telegram {

namespace {

void AppendEscaped(std::string& out, char c, bool attribute) {
  switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"':
      if (attribute) {
        out += "&quot;";
        break;
      }
      [[fallthrough]];
    default: out += c;
  }
}

// Escapes & < > and the double quote: for a value inside an attribute.
std::string EscapeAttribute(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) AppendEscaped(out, c, true);
  return out;
}

// True when s[i] starts a white-space character (Unicode white space).
bool SpaceAt(std::string_view s, size_t i) {
  if (i >= s.size()) return false;
  size_t len = 0;
  return base::IsUnicodeSpace(base::DecodeRune(s, i, &len));
}

// The position of the next `delim` after `from` on the same line.
size_t FindOnLine(std::string_view s, std::string_view delim, size_t from) {
  size_t end = s.find(delim, from);
  if (end == std::string_view::npos) return end;
  size_t nl = s.find('\n', from);
  return nl != std::string_view::npos && nl < end ? std::string_view::npos : end;
}

void WriteInline(std::string& out, std::string_view s);

// A "[label](url)" link starting at s[0] == '['.
bool ParseLink(std::string_view s, std::string_view* label, std::string_view* url, size_t* consumed) {
  size_t close = s.find(']');
  if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != '(') return false;
  size_t paren = s.find(')', close + 2);
  if (paren == std::string_view::npos || paren == close + 2) return false;
  *label = s.substr(1, close - 1);
  *url = s.substr(close + 2, paren - close - 2);
  *consumed = paren + 1;
  return true;
}

// Emphasis opens only before a non-space character and closes on the same
// line, so a "* item" list line is no italics and nothing spans lines.
void WriteInline(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '`') {
      size_t end = s.find('`', i + 1);
      if (end != std::string_view::npos) {
        out += "<code>";
        out += EscapeHTML(s.substr(i + 1, end - i - 1));
        out += "</code>";
        i = end + 1;
        continue;
      }
    } else if (c == '*' && i + 1 < s.size() && s[i + 1] == '*') {
      size_t end = SpaceAt(s, i + 2) ? std::string_view::npos : FindOnLine(s, "**", i + 2);
      if (end != std::string_view::npos) {
        out += "<b>";
        WriteInline(out, s.substr(i + 2, end - i - 2));
        out += "</b>";
        i = end + 2;
        continue;
      }
    } else if (c == '*') {
      size_t end = SpaceAt(s, i + 1) ? std::string_view::npos : FindOnLine(s, "*", i + 1);
      if (end != std::string_view::npos && end != i + 1) {
        out += "<i>";
        WriteInline(out, s.substr(i + 1, end - i - 1));
        out += "</i>";
        i = end + 1;
        continue;
      }
    } else if (c == '[') {
      std::string_view label, url;
      size_t consumed = 0;
      if (ParseLink(s.substr(i), &label, &url, &consumed)) {
        out += "<a href=\"";
        out += EscapeAttribute(url);
        out += "\">";
        WriteInline(out, label);
        out += "</a>";
        i += consumed;
        continue;
      }
    }
    AppendEscaped(out, c, false);
    i++;
  }
}

void WriteFence(std::string& out, std::string_view body) {
  std::string_view lang;
  size_t nl = body.find('\n');
  if (nl != std::string_view::npos) {
    std::string_view first = base::TrimSpace(body.substr(0, nl));
    if (first.find(' ') == std::string_view::npos && first.find('\t') == std::string_view::npos) {
      lang = first;
      body = body.substr(nl + 1);
    }
  }
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  if (!lang.empty()) {
    out += "<pre><code class=\"language-";
    out += EscapeAttribute(lang);
    out += "\">";
    out += EscapeHTML(body);
    out += "</code></pre>";
  } else {
    out += "<pre>";
    out += EscapeHTML(body);
    out += "</pre>";
  }
}

}  // namespace

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) AppendEscaped(out, c, false);
  return out;
}

std::string MarkdownToHTML(std::string_view md) {
  std::string out;
  out.reserve(md.size() + md.size() / 8);
  for (;;) {
    size_t open = md.find("```");
    if (open == std::string_view::npos) {
      WriteInline(out, md);
      return out;
    }
    WriteInline(out, md.substr(0, open));
    size_t close = md.find("```", open + 3);
    if (close == std::string_view::npos) {
      WriteFence(out, md.substr(open + 3));
      return out;
    }
    WriteFence(out, md.substr(open + 3, close - open - 3));
    md = md.substr(close + 3);
  }
}

}  // namespace parleyd::telegram
