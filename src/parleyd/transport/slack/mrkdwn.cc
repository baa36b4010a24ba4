#include "parleyd/transport/slack/mrkdwn.h"

#include <algorithm>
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

size_t SlackLength(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

namespace {

// Where the next part of s ends (see SplitMrkdwn); always > 0 for a
// non-empty s.
size_t PartEnd(std::string_view s, size_t max) {
  size_t units = 0, hard = 0;
  while (hard < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[hard]);
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    size_t u = c >= 0xF0 ? 2 : 1;
    if (units + u > max) break;
    units += u;
    hard = std::min(s.size(), hard + len);
  }
  if (hard >= s.size()) return s.size();
  // Not inside an entity.
  for (std::string_view entity : {"&amp;", "&lt;", "&gt;"}) {
    size_t from = hard >= entity.size() ? hard - entity.size() + 1 : 0;
    size_t amp = s.substr(0, hard).rfind('&');
    if (amp != std::string_view::npos && amp >= from && s.compare(amp, entity.size(), entity) == 0) hard = amp;
  }
  // Not inside a link: "<" without its ">" before the cut.
  size_t open = s.substr(0, hard).rfind('<');
  if (open != std::string_view::npos && open > 0 && s.substr(open, hard - open).find('>') == std::string_view::npos) {
    hard = open;
  }
  size_t nl = s.substr(0, hard).rfind('\n');
  if (nl != std::string_view::npos && nl + 1 > hard / 2) return nl + 1;
  if (hard == 0) {
    // A single unit larger than max: take one character.
    size_t len = 1;
    base::DecodeRune(s, 0, &len);
    return std::max<size_t>(len, 1);
  }
  return hard;
}

Json SectionOf(std::string text) {
  return Json{{"type", "section"}, {"text", Json{{"type", "mrkdwn"}, {"text", std::move(text)}}}};
}

// Actions blocks of the non-empty rows, at most `most`.
Json ActionBlocks(const std::vector<std::vector<transport::Button>>& rows, size_t most) {
  Json blocks = Json::array();
  for (size_t k = 0; k < rows.size() && blocks.size() < most; k++) {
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

}  // namespace

std::vector<std::string> SplitMrkdwn(std::string_view text, size_t max) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    size_t n = PartEnd(text, max);
    parts.emplace_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return parts;
}

Json BuildButtonBlocks(const std::string& text, const std::vector<std::vector<transport::Button>>& rows) {
  Json blocks = Json::array();
  for (std::string& part : SplitMrkdwn(text, kMaxSectionText)) blocks.push_back(SectionOf(std::move(part)));
  for (Json& b : ActionBlocks(rows, rows.size())) blocks.push_back(std::move(b));
  return blocks;
}

std::vector<MessagePart> PlanMessages(const std::string& text,
                                      const std::vector<std::vector<transport::Button>>& rows) {
  std::vector<MessagePart> out;
  for (std::string& part : SplitMrkdwn(text, kMaxMessageText)) out.push_back(MessagePart{std::move(part), Json()});
  Json actions = ActionBlocks(rows, kMaxBlocks);
  if (actions.empty()) {
    if (out.empty()) out.push_back(MessagePart{"", Json()});
    return out;
  }
  // The last part carries the buttons; what of its text does not fit beside
  // them as sections goes out before it as a plain message.
  std::string last;
  if (!out.empty()) {
    last = std::move(out.back().text);
    out.pop_back();
  }
  std::vector<std::string> sections = SplitMrkdwn(last, kMaxSectionText);
  const size_t room = kMaxBlocks - actions.size();
  if (sections.size() > room) {
    std::string spill;
    size_t move = sections.size() - room;
    for (size_t i = 0; i < move; i++) spill += sections[i];
    sections.erase(sections.begin(), sections.begin() + static_cast<std::ptrdiff_t>(move));
    out.push_back(MessagePart{std::move(spill), Json()});
  }
  MessagePart withButtons;
  withButtons.blocks = Json::array();
  for (std::string& sec : sections) {
    withButtons.text += sec;
    withButtons.blocks.push_back(SectionOf(std::move(sec)));
  }
  for (Json& b : actions) withButtons.blocks.push_back(std::move(b));
  out.push_back(std::move(withButtons));
  return out;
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
