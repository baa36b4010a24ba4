// Which URLs the iLink client and the WeChat transport may talk to. Base URLs
// (configured, stored with an account, or named by a bind answer) must use
// https, except for a loopback host (a local test or relay server). Media
// from a message are fetched only from the configured CDN's origin, so a
// peer cannot point the gateway at another host or the local network.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace parleyd::ilink {

// "localhost", 127.0.0.0/8 and ::1 (with or without brackets).
bool IsLoopbackHost(std::string_view host);

struct URLParts {
  std::string scheme;  // lower case: "http" or "https"
  std::string host;    // lower case, brackets of an IPv6 literal removed
  std::string port;    // "" when absent
};
// The scheme, host and port of an http(s) URL; an error for anything else
// (other schemes, user info, an empty host).
base::Result<URLParts> ParseHTTPURL(std::string_view url);

// https, or http to a loopback host; the error names the URL and what.
base::Error CheckBaseURL(std::string_view url, std::string_view what);

// True when url has the same scheme, host and port as base.
bool SameOrigin(std::string_view url, std::string_view base);

}  // namespace parleyd::ilink
