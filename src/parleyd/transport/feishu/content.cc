#include "parleyd/transport/feishu/content.h"

#include "base/json.h"
#include "base/text.h"

namespace parleyd::feishu {

namespace {

using base::Json;

void removeAll(std::string& s, const std::string& what) {
  if (what.empty()) return;
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = s.find(what, pos)) != std::string::npos; pos = hit + what.size()) {
    out.append(s, pos, hit - pos);
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// Reads string members of an object; false when the document is not an
// object or a member has another type (the whole content then counts as
// malformed).
bool readStrings(const Json& obj, std::initializer_list<std::pair<const char*, std::string*>> members) {
  if (!obj.is_object()) return false;
  for (auto [key, out] : members) {
    if (base::GetString(obj, key, out)) return false;
  }
  return true;
}

}  // namespace

std::string extractText(std::string_view content, const std::vector<std::string>& mention_keys) {
  if (content.empty()) return "";
  auto doc = base::ParseJSON(content);
  std::string text;
  if (!doc.ok() || !readStrings(*doc, {{"text", &text}})) return "";
  for (const auto& key : mention_keys) removeAll(text, key);
  return std::string(base::TrimSpace(text));
}

PostContent extractPost(std::string_view content) {
  auto doc = base::ParseJSON(content);
  std::string title;
  if (!doc.ok() || !readStrings(*doc, {{"title", &title}})) return {};
  const Json* paragraphs = nullptr;
  if (base::GetArray(*doc, "content", &paragraphs)) return {};
  PostContent out;
  std::string buf;
  if (!title.empty()) buf += title + "\n";
  if (paragraphs != nullptr) {
    for (const Json& para : *paragraphs) {
      if (para.is_null()) {
        buf += "\n";
        continue;
      }
      if (!para.is_array()) return {};
      for (const Json& node : para) {
        std::string tag, text, href, user, image, language;
        if (node.is_null()) continue;
        if (!readStrings(node, {{"tag", &tag}, {"text", &text}, {"href", &href}, {"user_name", &user},
                                {"image_key", &image}, {"language", &language}})) {
          return {};
        }
        if (tag == "text") {
          buf += text;
        } else if (tag == "a") {
          buf += href.empty() ? text : text + "(" + href + ")";
        } else if (tag == "at") {
          buf += "@" + user;
        } else if (tag == "img") {
          if (!image.empty()) out.image_keys.push_back(image);
        } else if (tag == "code_block") {
          // A fenced block on lines of its own, named by its language.
          if (!buf.empty() && buf.back() != '\n') buf += "\n";
          buf += "```" + base::AsciiLower(language) + "\n" + text;
          if (!text.empty() && text.back() != '\n') buf += "\n";
          buf += "```";
        }
      }
      buf += "\n";
    }
  }
  out.text = std::string(base::TrimSpace(buf));
  return out;
}

std::string extractImageKey(std::string_view content) {
  auto doc = base::ParseJSON(content);
  std::string key;
  if (!doc.ok() || !readStrings(*doc, {{"image_key", &key}})) return "";
  return key;
}

FileRef extractFile(std::string_view content) {
  auto doc = base::ParseJSON(content);
  FileRef f;
  if (!doc.ok() || !readStrings(*doc, {{"file_key", &f.key}, {"file_name", &f.name}})) return {};
  return f;
}

}  // namespace parleyd::feishu
