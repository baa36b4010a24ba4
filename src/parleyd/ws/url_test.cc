#include "parleyd/ws/url.h"

#include <gtest/gtest.h>

#include <map>

namespace parleyd::ws {
namespace {

TEST(WsUrlTest, ParsesWebSocketURLs) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    uint16_t port;
    const char* target;
    const char* host_header;
  };
  const Case cases[] = {
      {"wss://wss-primary.slack.com/link/?ticket=abc&app_id=A1", true, "wss-primary.slack.com", 443,
       "/link/?ticket=abc&app_id=A1", "wss-primary.slack.com"},
      {"ws://127.0.0.1:8080", false, "127.0.0.1", 8080, "/", "127.0.0.1:8080"},
      {"WSS://gateway.discord.gg?v=10&encoding=json", true, "gateway.discord.gg", 443, "/?v=10&encoding=json",
       "gateway.discord.gg"},
      {"ws://[::1]:9000/x#frag", false, "::1", 9000, "/x", "[::1]:9000"},
      {"wss://example.org:443/a", true, "example.org", 443, "/a", "example.org"},
      {"ws://example.org:443/a", false, "example.org", 443, "/a", "example.org:443"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto ep = ParseURL(tc.url);
    ASSERT_TRUE(ep.ok()) << ep.error().message();
    EXPECT_EQ(ep->tls, tc.tls);
    EXPECT_EQ(ep->host, tc.host);
    EXPECT_EQ(ep->port, tc.port);
    EXPECT_EQ(ep->target, tc.target);
    EXPECT_EQ(ep->HostHeader(), tc.host_header);
  }
}

TEST(WsUrlTest, RejectsBadURLsWithoutEchoingThem) {
  for (const char* url : {"https://host/?t=SECRET", "wss:///?t=SECRET", "wss://host:0/?t=SECRET",
                          "wss://host:99999/?t=SECRET", "wss://u:SECRET@host/", "SECRET", "ws://[::1/?t=SECRET",
                          "ws://host/a b?t=SECRET", "ws://host:/?t=SECRET"}) {
    SCOPED_TRACE(url);
    auto ep = ParseURL(url);
    ASSERT_FALSE(ep.ok());
    EXPECT_EQ(ep.error().message().find("SECRET"), std::string::npos) << ep.error().message();
  }
}

TEST(WsUrlTest, LoopbackHosts) {
  for (const char* h : {"127.0.0.1", "127.3.4.5", "localhost", "LocalHost", "::1"}) {
    Endpoint ep;
    ep.host = h;
    EXPECT_TRUE(ep.IsLoopback()) << h;
  }
  for (const char* h : {"128.0.0.1", "example.org", "::2", "localhost.example.org"}) {
    Endpoint ep;
    ep.host = h;
    EXPECT_FALSE(ep.IsLoopback()) << h;
  }
}

TEST(WsUrlTest, NoProxyMatching) {
  struct Case {
    const char* list;
    const char* host;
    uint16_t port;
    bool match;
  };
  const Case cases[] = {
      {"*", "slack.com", 443, true},
      {"slack.com", "slack.com", 443, true},
      {"slack.com", "wss-primary.slack.com", 443, true},
      {".slack.com", "wss-primary.slack.com", 443, true},
      {"slack.com", "notslack.com", 443, false},
      {"a.org, slack.com ,b.org", "slack.com", 443, true},
      {"slack.com:443", "slack.com", 443, true},
      {"slack.com:8443", "slack.com", 443, false},
      {"10.0.0.1", "10.0.0.1", 443, true},
      {"[::2]", "::2", 443, true},
      {"", "slack.com", 443, false},
      {"SLACK.COM", "Slack.Com", 443, true},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(NoProxyMatches(tc.list, tc.host, tc.port), tc.match) << tc.list << " / " << tc.host;
  }
}

TEST(WsUrlTest, ChoosesTheProxy) {
  std::map<std::string, std::string> env;
  GetEnv getenv = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  Endpoint wss = *ParseURL("wss://wss-primary.slack.com/link/?ticket=t");
  Endpoint ws = *ParseURL("ws://example.org/");
  Endpoint local = *ParseURL("wss://127.0.0.1:4000/");

  // Nothing set: direct.
  auto p = ChooseProxy(wss, std::nullopt, getenv);
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(*p);

  env["HTTPS_PROXY"] = "http://proxy.corp:3128";
  env["http_proxy"] = "plain.corp:8080";
  p = ChooseProxy(wss, std::nullopt, getenv);
  ASSERT_TRUE(p.ok() && *p);
  EXPECT_EQ((*p)->host, "proxy.corp");
  EXPECT_EQ((*p)->port, 3128);
  EXPECT_EQ((*p)->authorization, "");
  p = ChooseProxy(ws, std::nullopt, getenv);
  ASSERT_TRUE(p.ok() && *p);
  EXPECT_EQ((*p)->host, "plain.corp");
  EXPECT_EQ((*p)->port, 8080);

  // Loopback and NO_PROXY hosts go direct; an explicit empty proxy too.
  p = ChooseProxy(local, std::nullopt, getenv);
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(*p);
  env["NO_PROXY"] = "example.org,.slack.com";
  EXPECT_FALSE(*ChooseProxy(wss, std::nullopt, getenv));
  EXPECT_FALSE(*ChooseProxy(ws, std::nullopt, getenv));
  EXPECT_FALSE(*ChooseProxy(wss, std::string(), getenv));

  // Configured proxies win over the environment; credentials become Basic.
  p = ChooseProxy(wss, std::string("http://us%40er:p%3Ass@10.1.1.1"), getenv);
  ASSERT_TRUE(p.ok() && *p);
  EXPECT_EQ((*p)->host, "10.1.1.1");
  EXPECT_EQ((*p)->port, 1080);
  EXPECT_EQ((*p)->authorization, "Basic dXNAZXI6cDpzcw==");  // "us@er:p:ss"

  auto bad = ChooseProxy(wss, std::string("socks5://user:SECRET@proxy:1080"), getenv);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace parleyd::ws
