// URL and proxy handling of the WebSocket client: splits ws:// and wss:// URLs
// into the parts a connection needs, and picks the HTTP proxy for a host from
// the options or the environment (the curl conventions: HTTPS_PROXY,
// HTTP_PROXY, ALL_PROXY, NO_PROXY, lower-case names first).
//
// Error texts never repeat the URL: socket URLs carry tickets in their query
// and proxy URLs carry passwords.
//
// Thread safety: plain functions over values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace parleyd::ws {

struct Endpoint {
  bool tls = false;
  std::string host;  // without the brackets of an IPv6 literal
  uint16_t port = 0;
  std::string target = "/";  // path and query, as sent in the request line

  // The Host header: host, with ":port" unless the port is the scheme's own.
  std::string HostHeader() const;
  // "host:port", for error texts and logs.
  std::string Label() const;
  bool IsLoopback() const;
};

// Parses "ws://host[:port][/path][?query]" or "wss://...". A fragment is
// dropped; user information is refused.
base::Result<Endpoint> ParseURL(std::string_view url);

struct Proxy {
  std::string host;
  uint16_t port = 0;
  // "Basic ..." when the proxy URL carried a user, else empty.
  std::string authorization;
  std::string Label() const;
};

using GetEnv = std::function<const char*(const char*)>;

// The proxy for a connection to `ep`. `configured` is Options::proxy: nullopt
// reads the environment through getenv (loopback hosts then never use a
// proxy), an empty string means none.
base::Result<std::optional<Proxy>> ChooseProxy(const Endpoint& ep, const std::optional<std::string>& configured,
                                               const GetEnv& getenv);

// True when NO_PROXY-style list `no_proxy` ("*", or hosts and domain suffixes
// separated by commas, optional leading "." and ":port") covers host:port.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host, uint16_t port);

}  // namespace parleyd::ws
