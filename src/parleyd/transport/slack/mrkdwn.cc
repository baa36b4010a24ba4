#include "parleyd/transport/slack/mrkdwn.h"

#include <map>

#include "base/text.h"

namespace parleyd::slack {

namespace {

using Json = nlohmann::json;

bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Links: "[" label "]" "(" url ")" where the label is non-empty without "]"
// and the url non-empty without ")" or white space; leftmost matches first.
std::string ConvertLinks(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '[') {
      size_t close = s.find(']', i + 1);
      if (close != std::string_view::npos && close > i + 1 && close + 1 < s.size() && s[close + 1] == '(') {
        size_t j = close + 2;
        while (j < s.size() && s[j] != ')' && !IsSpaceByte(s[j])) j++;
        if (j < s.size() && s[j] == ')' && j > close + 2) {
          out += '<';
          out.append(s.substr(close + 2, j - close - 2));
          out += '|';
          out.append(s.substr(i + 1, close - i - 1));
          out += '>';
          i = j + 1;
          continue;
        }
      }
    }
    out.push_back(s[i]);
    i++;
  }
  return out;
}

// Bold: "**" then the shortest non-empty run without a line feed, then "**".
std::string ConvertBold(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, 2, "**") == 0) {
      size_t nl = s.find('\n', i + 2);
      size_t end = s.find("**", i + 3);
      if (end != std::string_view::npos && (nl == std::string_view::npos || end < nl)) {
        out += '*';
        out.append(s.substr(i + 2, end - i - 2));
        out += '*';
        i = end + 2;
        continue;
      }
    }
    out.push_back(s[i]);
    i++;
  }
  return out;
}

std::string Inline(std::string_view s) { return ConvertBold(ConvertLinks(s)); }

}  // namespace

std::string MarkdownToMrkdwn(std::string_view md) {
  std::string out;
  size_t pos = 0;  // start of the text not yet copied
  size_t i = 0;
  while (i < md.size()) {
    if (md[i] != '`') {
      i++;
      continue;
    }
    size_t end = std::string_view::npos;
    if (md.compare(i, 3, "```") == 0) {
      size_t close = md.find("```", i + 3);
      if (close != std::string_view::npos) end = close + 3;
    }
    if (end == std::string_view::npos) {
      size_t close = md.find_first_of("`\n", i + 1);
      if (close != std::string_view::npos && md[close] == '`') end = close + 1;
    }
    if (end == std::string_view::npos) {
      i++;
      continue;
    }
    out += Inline(md.substr(pos, i - pos));
    out.append(md.substr(i, end - i));
    pos = i = end;
  }
  out += Inline(md.substr(pos));
  return out;
}

std::string EscapeMrkdwn(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

Json BuildButtonBlocks(const std::string& text, const std::vector<std::vector<transport::Button>>& rows) {
  Json blocks = Json::array();
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t n = rest.size();
    if (n > kMaxSectionText) {
      n = base::Utf8CutPoint(rest, kMaxSectionText);
      size_t nl = rest.substr(0, n).rfind('\n');
      if (nl != std::string_view::npos && nl > 0) n = nl + 1;
    }
    blocks.push_back(Json{{"type", "section"}, {"text", Json{{"type", "mrkdwn"}, {"text", std::string(rest.substr(0, n))}}}});
    rest.remove_prefix(n);
  }
  for (size_t k = 0; k < rows.size(); k++) {
    if (rows[k].empty()) continue;
    Json elements = Json::array();
    for (size_t l = 0; l < rows[k].size(); l++) {
      const transport::Button& b = rows[k][l];
      elements.push_back(Json{{"type", "button"},
                              {"action_id", "orlix_btn_" + std::to_string(k) + "_" + std::to_string(l)},
                              {"text", Json{{"type", "plain_text"}, {"text", b.Text}, {"emoji", false}}},
                              {"value", b.Value}});
    }
    blocks.push_back(
        Json{{"type", "actions"}, {"block_id", "orlix_btn_row_" + std::to_string(k)}, {"elements", std::move(elements)}});
  }
  return blocks;
}

std::optional<std::string> EmojiToSlackName(std::string_view emoji) {
  static const std::map<std::string, std::string, std::less<>> kTable = {
      {"👀", "eyes"},       {"✅", "white_check_mark"}, {"❌", "x"},           {"👍", "thumbsup"},
      {"👎", "thumbsdown"}, {"🎉", "tada"},             {"\u2764\uFE0F", "heart"}, {"🚀", "rocket"},
      {"\u26A0\uFE0F", "warning"},
  };
  auto it = kTable.find(emoji);
  if (it == kTable.end()) return std::nullopt;
  return it->second;
}

}  // namespace parleyd::slack
