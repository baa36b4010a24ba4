// TLS and proxy paths of the WebSocket client.
#include <gtest/gtest.h>

#include "parleyd/ws/ws.h"
#include "testing/fake_ws/connect_proxy.h"
#include "testing/fake_ws/fake_ws.h"

namespace parleyd::ws {
namespace {

using namespace std::chrono_literals;
using fake_ws::Server;

std::unique_ptr<Server> StartTLSServer(std::vector<std::string> hosts = {"127.0.0.1", "localhost"}) {
  fake_ws::ServerOptions o;
  o.tls = true;
  o.cert_hosts = std::move(hosts);
  auto s = std::make_unique<Server>(fake_ws::EchoBehaviour(), o);
  EXPECT_FALSE(s->Start());
  return s;
}

void ExpectEcho(Conn& conn) {
  ASSERT_FALSE(conn.WriteText(base::Background(), "over tls"));
  auto m = conn.Read(base::Background());
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->data, "over tls");
}

TEST(WsTlsTest, TrustedCertificateWithServerName) {
  auto server = StartTLSServer();
  Options o;
  o.proxy = "";
  o.extra_ca_pem = server->cert_pem();
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto c = Connect(base::Background(), "wss://" + host + ":" + std::to_string(server->port()) + "/?t=1", o);
    ASSERT_TRUE(c.ok()) << c.error().message();
    ExpectEcho(**c);
    EXPECT_FALSE((*c)->Close());
  }
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].server_name, "");  // no SNI for an IP address
  EXPECT_EQ(reqs[1].server_name, "localhost");
  EXPECT_EQ(reqs[1].Header("Host"), "localhost:" + std::to_string(server->port()));
}

TEST(WsTlsTest, RefusesUntrustedAndMismatchedCertificates) {
  struct Case {
    const char* name;
    std::vector<std::string> cert_hosts;
    bool trust;
    const char* want;
  };
  const Case cases[] = {
      {"self-signed, not trusted", {"127.0.0.1"}, false, "certificate"},
      {"trusted, other name", {"chat.example.org"}, true, "mismatch"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto server = StartTLSServer(tc.cert_hosts);
    Options o;
    o.proxy = "";
    if (tc.trust) o.extra_ca_pem = server->cert_pem();
    auto c = Connect(base::Background(), server->url("/link?ticket=SECRET"), o);
    ASSERT_FALSE(c.ok());
    const std::string& text = c.error().message();
    EXPECT_NE(text.find(tc.want), std::string::npos) << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_TRUE(server->requests().empty());
  }
}

TEST(WsTlsTest, TunnelsThroughAConnectProxy) {
  auto server = StartTLSServer();
  fake_ws::ConnectProxy proxy;
  ASSERT_FALSE(proxy.Start());
  Options o;
  o.extra_ca_pem = server->cert_pem();
  o.proxy = "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port());
  auto c = Connect(base::Background(), server->url("/?ticket=t"), o);
  ASSERT_TRUE(c.ok()) << c.error().message();
  ExpectEcho(**c);
  EXPECT_FALSE((*c)->Close());
  auto seen = proxy.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "127.0.0.1:" + std::to_string(server->port()));
  EXPECT_EQ(seen[0].authorization, "Basic dXNlcjpwQHNz");  // user:p@ss

  proxy.Refuse(407);
  auto refused = Connect(base::Background(), server->url("/?ticket=SECRET"), o);
  ASSERT_FALSE(refused.ok());
  const std::string& text = refused.error().message();
  EXPECT_NE(text.find("407"), std::string::npos) << text;
  EXPECT_EQ(text.find("p%40ss"), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  proxy.Stop();
}

}  // namespace
}  // namespace parleyd::ws
