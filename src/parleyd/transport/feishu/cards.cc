#include "parleyd/transport/feishu/cards.h"

#include <algorithm>

#include "base/json.h"
#include "base/path.h"
#include "base/text.h"

namespace parleyd::feishu {

namespace {
using base::Json;
}  // namespace

std::string staticMarkdownCard(std::string_view text) {
  Json card = {{"schema", "2.0"},
               {"config", {{"update_multi", true}}},
               {"body", {{"elements", Json::array({Json{{"tag", "markdown"}, {"content", std::string(text)}}})}}}};
  return base::EncodeJSON(card);
}

std::string streamingCard(std::string_view text) {
  Json element = {{"tag", "markdown"},
                  {"element_id", kStreamingElementID},
                  {"content", text.empty() ? std::string(" ") : std::string(text)}};
  Json card = {{"schema", "2.0"},
               {"config", {{"update_multi", true}, {"wide_screen_mode", true}}},
               {"body", {{"elements", Json::array({element})}}}};
  return base::EncodeJSON(card);
}

std::string streamingSettings(bool on) { return base::EncodeJSON(Json{{"config", {{"streaming_mode", on}}}}); }

std::string cardReference(std::string_view card_id) {
  return base::EncodeJSON(Json{{"type", "card"}, {"data", {{"card_id", std::string(card_id)}}}});
}

std::string imageContent(std::string_view image_key) {
  return base::EncodeJSON(Json{{"image_key", std::string(image_key)}});
}

std::string fileContent(std::string_view file_key) {
  return base::EncodeJSON(Json{{"file_key", std::string(file_key)}});
}

std::string feishuFileType(std::string_view file_name) {
  const std::string last = base::BaseName(file_name);
  const size_t dot = last.rfind('.');
  if (dot == std::string::npos) return "stream";
  const std::string ext = base::AsciiLower(std::string_view(last).substr(dot));
  if (ext == ".pdf") return "pdf";
  if (ext == ".doc" || ext == ".docx") return "doc";
  if (ext == ".xls" || ext == ".xlsx") return "xls";
  if (ext == ".ppt" || ext == ".pptx") return "ppt";
  if (ext == ".mp4") return "mp4";
  if (ext == ".opus") return "opus";
  return "stream";
}

size_t fittingCut(std::string_view text, const std::function<bool(std::string_view)>& fits) {
  size_t lo = 0, hi = text.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo + 1) / 2;
    if (fits(text.substr(0, base::Utf8CutPoint(text, mid)))) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  size_t cut = base::Utf8CutPoint(text, lo);
  if (cut == 0) {
    if (text.empty()) return 0;
    size_t len = 1;
    base::DecodeRune(text, 0, &len);
    return std::min(len, text.size());
  }
  if (cut < text.size()) {
    size_t lf = text.substr(0, cut).rfind('\n');
    if (lf != std::string_view::npos && lf + 1 >= cut / 2) cut = lf + 1;
  }
  return cut;
}

std::string fileMessageType(std::string_view file_type) {
  if (file_type == "mp4") return "media";
  if (file_type == "opus") return "audio";
  return "file";
}

}  // namespace parleyd::feishu
