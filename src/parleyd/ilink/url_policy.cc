#include "parleyd/ilink/url_policy.h"

#include "base/text.h"

namespace parleyd::ilink {

using base::Error;

bool IsLoopbackHost(std::string_view host) {
  std::string h = base::AsciiLower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h == "::1") return true;
  // 127.x.y.z written as a dotted quad.
  if (h.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : h) {
    if (c == '.') {
      dots++;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

base::Result<URLParts> ParseHTTPURL(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return Error::New("not an http(s) URL");
  URLParts p;
  p.scheme = base::AsciiLower(url.substr(0, sep));
  if (p.scheme != "http" && p.scheme != "https") return Error::New("not an http(s) URL");
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return Error::New("URL carries user info");
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error::New("bad IPv6 host");
    p.host = base::AsciiLower(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error::New("bad port");
      p.port = std::string(after.substr(1));
    }
  } else {
    size_t colon = authority.rfind(':');
    p.host = base::AsciiLower(authority.substr(0, colon));
    if (colon != std::string_view::npos) p.port = std::string(authority.substr(colon + 1));
  }
  if (p.host.empty()) return Error::New("URL has no host");
  for (char c : p.port) {
    if (c < '0' || c > '9') return Error::New("bad port");
  }
  if (p.port == (p.scheme == "https" ? "443" : "80")) p.port.clear();
  return p;
}

Error CheckBaseURL(std::string_view url, std::string_view what) {
  auto p = ParseHTTPURL(url);
  if (!p.ok()) return Error::New("ilink: " + std::string(what) + " " + base::Quote(url) + ": " + p.error().message());
  if (p->scheme == "https" || IsLoopbackHost(p->host)) return Error();
  return Error::New("ilink: " + std::string(what) + " " + base::Quote(url) + " must use https");
}

bool SameOrigin(std::string_view url, std::string_view base) {
  auto a = ParseHTTPURL(url);
  auto b = ParseHTTPURL(base);
  return a.ok() && b.ok() && a->scheme == b->scheme && a->host == b->host && a->port == b->port;
}

}  // namespace parleyd::ilink
