#include "window_context/ax_text.h"

#include <utility>
#include <vector>

#include "base/text.h"

namespace window_context {

namespace {

constexpr std::string_view kFileScheme = "file://";
constexpr std::string_view kSecureTextField = "AXSecureTextField";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters a URL may hold as they are (RFC 3986 unreserved, reserved and
// the percent sign of an escape).
bool IsURLChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case ':': case '/': case '?': case '#': case '[': case ']': case '@':
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case '%':
      return true;
    default:
      return false;
  }
}

// The decoded path of a well-formed file URL ("file://" + authority + path,
// then an optional query or fragment); nothing when the text is not one.
std::optional<std::string> FileURLPath(std::string_view url) {
  for (size_t i = 0; i < url.size(); i++) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (!IsURLChar(c)) return std::nullopt;
    if (c == '%' && (i + 2 >= url.size() || HexValue(url[i + 1]) < 0 || HexValue(url[i + 2]) < 0)) {
      return std::nullopt;
    }
  }
  std::string_view rest = url.substr(kFileScheme.size());
  size_t path_start = rest.find_first_of("/?#");
  if (path_start == std::string_view::npos) path_start = rest.size();
  std::string_view path = rest.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  std::optional<std::string> decoded = PercentDecode(path);
  if (!decoded) return std::nullopt;
  // A directory URL names the directory itself.
  while (decoded->size() > 1 && decoded->back() == '/') decoded->pop_back();
  return decoded;
}

bool AppendTrimmed(std::vector<std::string>& texts, size_t& total, const std::string& raw) {
  std::string_view trimmed = base::TrimSpace(raw);
  if (trimmed.empty()) return false;
  size_t chars = 0;
  for (size_t i = 0; i < trimmed.size();) {
    size_t len = 1;
    base::DecodeRune(trimmed, i, &len);
    i += len;
    chars++;
  }
  texts.emplace_back(trimmed);
  total += chars + 1;
  return true;
}

}  // namespace

std::optional<std::string> AXString(AXElement& element, const std::string& attribute) {
  AXValue v = element.Attribute(attribute);
  if (v.kind != AXValue::Kind::kString) return std::nullopt;
  return std::move(v.text);
}

AXElementPtr ResolveTargetWindow(AXElement& app) {
  for (const char* name : {"AXFocusedWindow", "AXMainWindow"}) {
    AXValue v = app.Attribute(name);
    if (v.kind == AXValue::Kind::kElement && v.element) return v.element;
  }
  AXValue windows = app.Attribute("AXWindows");
  if (windows.kind == AXValue::Kind::kElementList && !windows.elements.empty()) {
    return windows.elements.front();
  }
  return nullptr;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]);
    int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (!base::IsValidUTF8(out)) return std::nullopt;
  return out;
}

std::string NormalizeDocumentPath(std::string_view document) {
  if (document.substr(0, kFileScheme.size()) != kFileScheme) return std::string(document);
  if (std::optional<std::string> path = FileURLPath(document)) return std::move(*path);
  std::string_view rest = document.substr(kFileScheme.size());
  if (std::optional<std::string> decoded = PercentDecode(rest)) return std::move(*decoded);
  return std::string(rest);
}

std::optional<std::string> DocumentPathOf(AXElement& window) {
  std::optional<std::string> document = AXString(window, "AXDocument");
  if (!document || document->empty()) return std::nullopt;
  return NormalizeDocumentPath(*document);
}

std::optional<std::string> CollectAXText(const AXElementPtr& root, Platform& clock, const WalkLimits& limits) {
  const auto deadline = clock.Now() + limits.max_duration;
  std::vector<AXElementPtr> stack;
  if (root) stack.push_back(root);
  std::vector<std::string> texts;
  size_t visited = 0;
  size_t total = 0;
  bool full = false;
  while (!stack.empty() && !full) {
    AXElementPtr element = std::move(stack.back());
    stack.pop_back();
    if (visited >= limits.max_elements || clock.Now() >= deadline) break;

    std::optional<std::string> role = AXString(*element, "AXRole");
    std::optional<std::string> subrole = AXString(*element, "AXSubrole");
    const bool secure = role == kSecureTextField || subrole == kSecureTextField;
    visited++;
    for (const char* name : {"AXTitle", "AXDescription", "AXHelp", "AXValue"}) {
      // The value of a password field is its secret: never read it.
      if (secure && std::string_view(name) == "AXValue") continue;
      std::optional<std::string> text = AXString(*element, name);
      if (!text) continue;
      if (AppendTrimmed(texts, total, *text) && total >= limits.max_chars) {
        full = true;
        break;
      }
    }
    if (full) break;

    AXValue children = element->Attribute("AXChildren");
    if (children.kind == AXValue::Kind::kElementList) {
      for (auto it = children.elements.rbegin(); it != children.elements.rend(); ++it) {
        if (*it) stack.push_back(*it);
      }
    }
  }
  if (texts.empty()) return std::nullopt;
  std::string joined;
  for (size_t i = 0; i < texts.size(); i++) {
    if (i > 0) joined += '\n';
    joined += texts[i];
  }
  return joined;
}

}  // namespace window_context
