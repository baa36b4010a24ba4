#include "parleyd/ws/url.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>

#include "base/text.h"

namespace parleyd::ws {

namespace {

using base::Error;

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Authority {
  std::string userinfo;
  std::string host;
  std::optional<uint16_t> port;
};

// Splits "[userinfo@]host[:port]" (host may be a bracketed IPv6 literal).
base::Result<Authority> ParseAuthority(std::string_view a) {
  Authority out;
  size_t at = a.rfind('@');
  if (at != std::string_view::npos) {
    out.userinfo = std::string(a.substr(0, at));
    a.remove_prefix(at + 1);
  }
  std::string_view port;
  if (!a.empty() && a.front() == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return Error::New("bad IPv6 host");
    out.host = std::string(a.substr(1, close - 1));
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Error::New("bad host");
      port = rest.substr(1);
      if (port.empty()) return Error::New("empty port");
    }
  } else {
    size_t colon = a.find(':');
    out.host = std::string(a.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = a.substr(colon + 1);
      if (port.empty()) return Error::New("empty port");
    }
  }
  if (out.host.empty()) return Error::New("missing host");
  for (char c : out.host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '?' || c == '#') return Error::New("bad host");
  }
  if (!port.empty()) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec != std::errc() || p != port.data() + port.size() || v == 0 || v > 65535) return Error::New("bad port");
    out.port = static_cast<uint16_t>(v);
  }
  return out;
}

std::string JoinHostPort(const std::string& host, uint16_t port) {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

// The first set variable among names, or nullptr.
const char* FirstEnv(const GetEnv& getenv, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const char* v = getenv(n);
    if (v && *v) return v;
  }
  return nullptr;
}

}  // namespace

std::string Endpoint::HostHeader() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (tls ? 443 : 80)) h += ":" + std::to_string(port);
  return h;
}

std::string Endpoint::Label() const { return JoinHostPort(host, port); }

bool Endpoint::IsLoopback() const {
  if (base::EqualFoldASCII(host, "localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string Proxy::Label() const { return JoinHostPort(host, port); }

base::Result<Endpoint> ParseURL(std::string_view url) {
  Endpoint ep;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return Error::New("websocket URL: missing scheme");
  std::string scheme = base::AsciiLower(url.substr(0, sep));
  if (scheme == "wss") {
    ep.tls = true;
  } else if (scheme != "ws") {
    return Error::New("websocket URL: scheme must be ws or wss");
  }
  std::string_view rest = url.substr(sep + 3);
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t end = rest.find_first_of("/?");
  auto auth = ParseAuthority(rest.substr(0, end));
  if (!auth.ok()) return Error::Wrap("websocket URL", auth.error());
  if (!auth->userinfo.empty()) return Error::New("websocket URL: user information is not supported");
  ep.host = auth->host;
  ep.port = auth->port.value_or(ep.tls ? 443 : 80);
  if (end != std::string_view::npos) {
    std::string_view target = rest.substr(end);
    ep.target = target.front() == '?' ? "/" + std::string(target) : std::string(target);
  }
  for (char c : ep.target) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return Error::New("websocket URL: bad character in path");
  }
  return ep;
}

bool NoProxyMatches(std::string_view no_proxy, std::string_view host, uint16_t port) {
  std::string h = base::AsciiLower(host);
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    std::string_view entry =
        base::TrimSpace(no_proxy.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? no_proxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string e = base::AsciiLower(entry);
    // An optional ":port" (not for a bare IPv6 literal).
    size_t colon = e.rfind(':');
    if (colon != std::string::npos && e.find(':') == colon) {
      unsigned p = 0;
      auto [ptr, ec] = std::from_chars(e.data() + colon + 1, e.data() + e.size(), p);
      if (ec != std::errc() || ptr != e.data() + e.size() || p != port) continue;
      e.resize(colon);
    }
    if (e.size() > 2 && e.front() == '[' && e.back() == ']') e = e.substr(1, e.size() - 2);
    if (!e.empty() && e.front() == '.') e.erase(0, 1);
    if (e.empty()) continue;
    if (h == e) return true;
    if (h.size() > e.size() && h.compare(h.size() - e.size(), e.size(), e) == 0 && h[h.size() - e.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

base::Result<std::optional<Proxy>> ChooseProxy(const Endpoint& ep, const std::optional<std::string>& configured,
                                               const GetEnv& getenv) {
  std::string spec;
  if (configured) {
    spec = *configured;
  } else {
    if (ep.IsLoopback()) return std::optional<Proxy>();
    const char* v = ep.tls ? FirstEnv(getenv, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                           : FirstEnv(getenv, {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
    if (!v) return std::optional<Proxy>();
    const char* no = FirstEnv(getenv, {"no_proxy", "NO_PROXY"});
    if (no && NoProxyMatches(no, ep.host, ep.port)) return std::optional<Proxy>();
    spec = v;
  }
  if (spec.empty()) return std::optional<Proxy>();
  std::string_view s = spec;
  size_t sep = s.find("://");
  if (sep != std::string_view::npos) {
    std::string scheme = base::AsciiLower(s.substr(0, sep));
    if (scheme != "http") return Error::New("websocket proxy: only http:// proxies are supported");
    s.remove_prefix(sep + 3);
  }
  s = s.substr(0, s.find_first_of("/?#"));
  auto auth = ParseAuthority(s);
  if (!auth.ok()) return Error::Wrap("websocket proxy", auth.error());
  Proxy p;
  p.host = auth->host;
  p.port = auth->port.value_or(1080);
  if (!auth->userinfo.empty()) {
    std::string_view ui = auth->userinfo;
    size_t colon = ui.find(':');
    std::string user = PercentDecode(ui.substr(0, colon));
    std::string pass = colon == std::string_view::npos ? "" : PercentDecode(ui.substr(colon + 1));
    p.authorization = "Basic " + Base64(user + ":" + pass);
  }
  return std::optional<Proxy>(std::move(p));
}

}  // namespace parleyd::ws
