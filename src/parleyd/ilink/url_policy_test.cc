// The URL rules: https bases (loopback aside) and media only from the CDN's
// origin.
#include <gtest/gtest.h>

#include "parleyd/ilink/media.h"
#include "parleyd/ilink/url_policy.h"

namespace parleyd::ilink {
namespace {

TEST(URLPolicyTest, BaseURLsMustBeHTTPSExceptLoopback) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://ilinkai.weixin.qq.com", true},
      {"HTTPS://ilinkai.weixin.qq.com/", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.9.9.9", true},
      {"http://localhost:1/x", true},
      {"http://[::1]:9000", true},
      {"http://ilinkai.weixin.qq.com", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://127.0.0.1@evil.example", false},
      {"http://10.0.0.1", false},
      {"ftp://127.0.0.1", false},
      {"file:///etc/passwd", false},
      {"", false},
  };
  for (const auto& c : cases) {
    base::Error e = CheckBaseURL(c.url, "base_url");
    EXPECT_EQ(!e, c.ok) << c.url << ": " << e.message();
  }
  EXPECT_EQ(CheckBaseURL("http://example.com", "confirmed base_url").message(),
            "ilink: confirmed base_url \"http://example.com\" must use https");
}

TEST(URLPolicyTest, MediaOnlyFromTheCDNOrigin) {
  const std::string cdn = kDefaultCDNBaseURL;
  EXPECT_TRUE(SameOrigin(BuildCDNDownloadURL(cdn, "abc"), cdn));
  EXPECT_TRUE(SameOrigin("https://novac2c.cdn.weixin.qq.com:443/c2c/download?x=1", cdn));
  EXPECT_FALSE(SameOrigin("http://novac2c.cdn.weixin.qq.com/c2c/download", cdn)) << "scheme";
  EXPECT_FALSE(SameOrigin("https://evil.example/c2c/download", cdn));
  EXPECT_FALSE(SameOrigin("https://novac2c.cdn.weixin.qq.com.evil.example/x", cdn));
  EXPECT_FALSE(SameOrigin("https://novac2c.cdn.weixin.qq.com@127.0.0.1/x", cdn));
  EXPECT_FALSE(SameOrigin("http://127.0.0.1:9/x", cdn)) << "never the local network for a public CDN";
  EXPECT_FALSE(SameOrigin("https://novac2c.cdn.weixin.qq.com:8443/x", cdn)) << "port";
  // A local CDN (tests, relays) is its own origin.
  EXPECT_TRUE(SameOrigin("http://127.0.0.1:4000/c2c/download?p=1", "http://127.0.0.1:4000/c2c"));
  EXPECT_FALSE(SameOrigin("http://127.0.0.1:4001/c2c/download", "http://127.0.0.1:4000/c2c"));
}

}  // namespace
}  // namespace parleyd::ilink
