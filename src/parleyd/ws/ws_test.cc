#include "parleyd/ws/ws.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/queue.h"
#include "testing/fake_ws/fake_ws.h"

namespace parleyd::ws {
namespace {

using namespace std::chrono_literals;
using fake_ws::Peer;
using fake_ws::Server;

// Generous bounds for "returns promptly" under sanitizers on a loaded machine:
// they catch hangs, not speed.
constexpr auto kPrompt = 5s;

std::unique_ptr<Server> StartServer(fake_ws::Behaviour b, fake_ws::ServerOptions o = {}) {
  auto s = std::make_unique<Server>(std::move(b), std::move(o));
  EXPECT_FALSE(s->Start());
  return s;
}

std::unique_ptr<Conn> MustConnect(const std::string& url, Options o = {}) {
  o.proxy = "";
  auto c = Connect(base::Background(), url, o);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? std::move(c).value() : nullptr;
}

TEST(WsTest, EchoesTextAndBinaryMessages) {
  auto server = StartServer(fake_ws::EchoBehaviour());
  auto conn = MustConnect(server->url());
  ASSERT_TRUE(conn);
  auto ctx = base::Background();
  std::string bin("\x00\xff\x01 binary", 10);
  ASSERT_FALSE(conn->WriteText(ctx, "hello"));
  ASSERT_FALSE(conn->Write(ctx, MessageType::kBinary, bin));
  ASSERT_FALSE(conn->WriteText(ctx, ""));
  auto m1 = conn->Read(ctx);
  ASSERT_TRUE(m1.ok()) << m1.error().message();
  EXPECT_EQ(m1->type, MessageType::kText);
  EXPECT_EQ(m1->data, "hello");
  auto m2 = conn->Read(ctx);
  ASSERT_TRUE(m2.ok());
  EXPECT_EQ(m2->type, MessageType::kBinary);
  EXPECT_EQ(m2->data, bin);
  auto m3 = conn->Read(ctx);
  ASSERT_TRUE(m3.ok());
  EXPECT_EQ(m3->data, "");
  EXPECT_FALSE(conn->Close());
  ASSERT_TRUE(server->WaitCloses(1, kPrompt));
  EXPECT_EQ(server->closes()[0].code, kCloseNormal);
}

TEST(WsTest, UpgradeCarriesTargetQueryAndHeaders) {
  auto server = StartServer(fake_ws::EchoBehaviour());
  Options o;
  o.headers = {{"Authorization", "Bearer xapp-1-secret"}, {"X-Extra", "1"}};
  auto conn = MustConnect(server->url("/link/?ticket=abc-123&app_id=A1"), o);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(server->WaitUpgrades(1, kPrompt));
  auto req = server->requests()[0];
  EXPECT_EQ(req.target, "/link/?ticket=abc-123&app_id=A1");
  EXPECT_EQ(req.Header("Authorization"), "Bearer xapp-1-secret");
  EXPECT_EQ(req.Header("X-Extra"), "1");
  EXPECT_EQ(req.Header("User-Agent"), "parleyd");
  EXPECT_EQ(req.Header("Host"), "127.0.0.1:" + std::to_string(server->port()));
  EXPECT_EQ(conn->host_label(), "127.0.0.1:" + std::to_string(server->port()));
}

TEST(WsTest, RefusesHeaderInjection) {
  Options o;
  o.headers = {{"X-Token", "a\r\nX-Evil: 1"}};
  o.proxy = "";
  auto c = Connect(base::Background(), "ws://127.0.0.1:9/", o);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message().find("X-Evil"), std::string::npos);
}

// Fragmented messages arrive whole, also with pings between the fragments,
// which the client answers meanwhile.
TEST(WsTest, ReassemblesFragmentedMessages) {
  struct Case {
    bool binary;
    size_t size;
    size_t fragment;
    bool ping_between;
  };
  const Case cases[] = {{false, 10, 3, false}, {true, 100000, 1000, true}, {false, 5000, 1, false}, {true, 64, 64, true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.size) + "/" + std::to_string(tc.fragment));
    std::string data;
    for (size_t i = 0; i < tc.size; ++i) data += static_cast<char>(tc.binary ? (i * 7) % 256 : 'a' + i % 26);
    auto server = StartServer([&](Peer& p) {
      if (p.SendFragmented({tc.binary, data}, tc.fragment, tc.ping_between)) return;
      // Wait for the client's acknowledgement, then report the pongs seen.
      if (!p.Read().ok()) return;
      std::string pongs;
      for (const auto& s : p.Pongs()) pongs += s + ";";
      p.Send({false, pongs});
      p.Echo();
    });
    auto conn = MustConnect(server->url());
    ASSERT_TRUE(conn);
    auto ctx = base::Background();
    auto m = conn->Read(ctx);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->type, tc.binary ? MessageType::kBinary : MessageType::kText);
    EXPECT_EQ(m->data.size(), data.size());
    EXPECT_TRUE(m->data == data);
    ASSERT_FALSE(conn->WriteText(ctx, "ack"));
    auto pongs = conn->Read(ctx);
    ASSERT_TRUE(pongs.ok());
    size_t pings = tc.ping_between ? (tc.size + tc.fragment - 1) / tc.fragment - 1 : 0;
    std::string want;
    for (size_t i = 0; i < pings; ++i) want += "between;";
    EXPECT_EQ(pongs->data, want);
    EXPECT_FALSE(conn->Close());
  }
}

TEST(WsTest, AnswersPings) {
  auto server = StartServer([](Peer& p) {
    if (p.Ping("p1") || p.Ping("p2") || p.Send({false, "pinged"})) return;
    if (!p.Read().ok()) return;
    std::string pongs;
    for (const auto& s : p.Pongs()) pongs += s + ";";
    p.Send({false, pongs});
    p.Echo();
  });
  auto conn = MustConnect(server->url());
  ASSERT_TRUE(conn);
  auto ctx = base::Background();
  // The pongs go out before the read gets past the pings.
  EXPECT_EQ(conn->Read(ctx)->data, "pinged");
  ASSERT_FALSE(conn->WriteText(ctx, "after pings"));
  auto m = conn->Read(ctx);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->data, "p1;p2;");
}

TEST(WsTest, PeerCloseIsReportedAfterEarlierMessages) {
  auto server = StartServer([](Peer& p) {
    p.Send({false, "a"});
    p.Send({true, "b"});
    p.Close(4004, "Authentication failed.");
  });
  auto conn = MustConnect(server->url());
  ASSERT_TRUE(conn);
  auto ctx = base::Background();
  EXPECT_EQ(conn->Read(ctx)->data, "a");
  EXPECT_EQ(conn->Read(ctx)->data, "b");
  auto end = conn->Read(ctx);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().Is(ErrClosed()));
  auto st = PeerClose(end.error());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 4004);
  EXPECT_EQ(st->reason, "Authentication failed.");
  EXPECT_NE(end.error().message().find("4004"), std::string::npos);
  // The connection is over for writers too, and Close has nothing left to do.
  EXPECT_TRUE(conn->WriteText(ctx, "late").Is(ErrClosed()));
  EXPECT_FALSE(conn->Close());
}

TEST(WsTest, CloseIsBoundedWhenThePeerNeverAnswers) {
  auto server = StartServer([](Peer& p) { p.Hang(); });
  Options o;
  o.close_timeout = 200ms;
  auto conn = MustConnect(server->url(), o);
  ASSERT_TRUE(conn);
  auto start = base::Clock::now();
  base::Error err = conn->Close(kCloseNormal, "bye");
  EXPECT_LT(base::Clock::now() - start, kPrompt);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(base::DeadlineExceeded())) << err.message();
  auto r = conn->Read(base::Background());
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(conn->WriteText(base::Background(), "x").Is(ErrClosed()));
  // A second Close returns at once with the same result.
  EXPECT_TRUE(conn->Close());
}

TEST(WsTest, CloseWakesABlockedReadFromAnotherThread) {
  auto server = StartServer(fake_ws::EchoBehaviour());
  auto conn = MustConnect(server->url());
  ASSERT_TRUE(conn);
  auto reader = std::async(std::launch::async, [&] { return conn->Read(base::Background()); });
  EXPECT_FALSE(conn->Close(kCloseGoingAway, "going"));
  ASSERT_EQ(reader.wait_for(kPrompt), std::future_status::ready);
  auto r = reader.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrClosed())) << r.error().message();
  ASSERT_TRUE(server->WaitCloses(1, kPrompt));
  EXPECT_EQ(server->closes()[0].code, kCloseGoingAway);
  EXPECT_EQ(server->closes()[0].reason, "going");
}

// A cancelled Read returns at once and loses nothing: the connection goes on.
TEST(WsTest, CancelledReadReturnsPromptlyAndKeepsTheConnection) {
  auto server = StartServer(fake_ws::EchoBehaviour());
  auto conn = MustConnect(server->url());
  ASSERT_TRUE(conn);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto reader = std::async(std::launch::async, [&, ctx = ctx] { return conn->Read(ctx); });
  cancel();
  ASSERT_EQ(reader.wait_for(kPrompt), std::future_status::ready);
  auto r = reader.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::Canceled()));

  auto [dctx, dcancel] = base::WithTimeout(base::Background(), 50ms);
  auto timed = conn->Read(dctx);
  ASSERT_FALSE(timed.ok());
  EXPECT_TRUE(timed.error().Is(base::DeadlineExceeded()));

  ASSERT_FALSE(conn->WriteText(base::Background(), "still here"));
  auto m = conn->Read(base::Background());
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->data, "still here");
}

// A write stuck on a peer that reads nothing ends with its context; the half
// sent message leaves the connection failed.
TEST(WsTest, CancelledWriteReturnsPromptlyAndFailsTheConnection) {
  auto server = StartServer([](Peer& p) { p.Hang(); });
  auto conn = MustConnect(server->url());
  ASSERT_TRUE(conn);
  std::string big(64u << 20, 'x');
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
  auto start = base::Clock::now();
  base::Error err = conn->Write(ctx, MessageType::kBinary, std::move(big));
  EXPECT_LT(base::Clock::now() - start, kPrompt);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(base::DeadlineExceeded())) << err.message();
  base::Error next = conn->WriteText(base::Background(), "next");
  EXPECT_TRUE(next.Is(ErrClosed())) << next.message();
  auto [rctx, rcancel] = base::WithTimeout(base::Background(), 10s);
  auto r = conn->Read(rctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrClosed())) << r.error().message();
}

TEST(WsTest, OversizedMessageFailsTheReadWithCloseTooBig) {
  auto server = StartServer([](Peer& p) {
    p.Send({false, std::string(1000, 's')});
    p.Send({true, std::string(5000, 'b')});
    p.Read();  // sees the client's close
  });
  Options o;
  o.max_message = 1024;
  auto conn = MustConnect(server->url(), o);
  ASSERT_TRUE(conn);
  auto ctx = base::Background();
  auto small = conn->Read(ctx);
  ASSERT_TRUE(small.ok()) << small.error().message();
  EXPECT_EQ(small->data.size(), 1000u);
  auto big = conn->Read(ctx);
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(big.error().Is(ErrMessageTooLarge())) << big.error().message();
  ASSERT_TRUE(server->WaitCloses(1, kPrompt));
  EXPECT_EQ(server->closes()[0].code, kCloseTooBig);
}

TEST(WsTest, DroppedConnectionEndsReadsAndWrites) {
  auto server = StartServer([](Peer& p) {
    p.Send({false, "last words"});
    p.Drop();
  });
  auto conn = MustConnect(server->url());
  ASSERT_TRUE(conn);
  auto ctx = base::Background();
  EXPECT_EQ(conn->Read(ctx)->data, "last words");
  auto r = conn->Read(ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(PeerClose(r.error()));
  EXPECT_TRUE(conn->WriteText(ctx, "x").Is(ErrClosed()));
}

TEST(WsTest, IdleTimeoutPingsAndGivesUpOnASilentPeer) {
  auto server = StartServer([](Peer& p) { p.Hang(); });
  Options o;
  o.idle_timeout = 300ms;
  auto conn = MustConnect(server->url(), o);
  ASSERT_TRUE(conn);
  auto r = conn->Read(base::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::DeadlineExceeded())) << r.error().message();
}

TEST(WsTest, RefusedUpgradeCarriesTheStatusAndNoSecrets) {
  auto server = StartServer(fake_ws::EchoBehaviour());
  server->RefuseUpgrades(401, "invalid_auth", {{"Retry-After", "7"}});
  Options o;
  o.headers = {{"Authorization", "Bearer xapp-SECRET"}};
  o.proxy = "";
  auto c = Connect(base::Background(), server->url("/link/?ticket=TICKET-SECRET"), o);
  ASSERT_FALSE(c.ok());
  const UpgradeRefused* r = c.error().As<UpgradeRefused>();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, "invalid_auth");
  bool retry_after = false;
  for (const auto& [k, v] : r->headers) retry_after |= (k == "Retry-After" && v == "7");
  EXPECT_TRUE(retry_after);
  const std::string& text = c.error().message();
  EXPECT_NE(text.find("401"), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_EQ(text.find("/link"), std::string::npos) << text;
}

// A listening socket that never accepts: TCP connects, the upgrade never
// gets an answer.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + "/socket?ticket=SECRET";
  }

 private:
  int fd_;
  uint16_t port_;
};

TEST(WsTest, ConnectEndsWithItsContextOrTimeout) {
  SilentListener silent;
  for (const char* scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto connecting = std::async(std::launch::async, [&, ctx = ctx] {
      Options o;
      o.proxy = "";
      return Connect(ctx, silent.url(scheme), o);
    });
    cancel();
    ASSERT_EQ(connecting.wait_for(kPrompt), std::future_status::ready);
    auto c = connecting.get();
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(c.error().Is(base::Canceled())) << c.error().message();

    Options o;
    o.proxy = "";
    o.connect_timeout = 100ms;
    auto t = Connect(base::Background(), silent.url(scheme), o);
    ASSERT_FALSE(t.ok());
    EXPECT_TRUE(t.error().Is(base::DeadlineExceeded())) << t.error().message();
    EXPECT_EQ(t.error().message().find("SECRET"), std::string::npos);
  }
}

TEST(WsTest, ConnectErrorsNameTheHostOnly) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // nobody listens on this port now
  std::string port = std::to_string(ntohs(a.sin_port));
  Options o;
  o.proxy = "";
  auto c = Connect(base::Background(), "ws://127.0.0.1:" + port + "/path?ticket=SECRET", o);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message().find("127.0.0.1:" + port), std::string::npos) << c.error().message();
  EXPECT_EQ(c.error().message().find("SECRET"), std::string::npos);
  EXPECT_EQ(c.error().message().find("/path"), std::string::npos);

  auto bad = Connect(base::Background(), "wss://user:SECRET@host/", o);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().find("SECRET"), std::string::npos);
}

// The shape later fake platform servers use: the server pushes messages of
// its own whenever the test asks while it keeps answering the client.
TEST(WsTest, ServerPushesWhileTheClientTalks) {
  base::BoundedQueue<std::string> pushes(8);
  auto server = StartServer([&](Peer& p) {
    for (;;) {
      while (auto push = pushes.TryTake()) {
        if (p.Send({false, "push:" + *push})) return;
      }
      if (p.Readable(20ms)) {
        auto m = p.Read();
        if (!m.ok() || p.Send({false, "reply:" + m->data})) return;
      }
    }
  });
  auto conn = MustConnect(server->url());
  ASSERT_TRUE(conn);
  auto ctx = base::Background();
  ASSERT_FALSE(pushes.Put(ctx, "hello"));
  EXPECT_EQ(conn->Read(ctx)->data, "push:hello");
  ASSERT_FALSE(conn->WriteText(ctx, "ack"));
  EXPECT_EQ(conn->Read(ctx)->data, "reply:ack");
  ASSERT_FALSE(pushes.Put(ctx, "again"));
  EXPECT_EQ(conn->Read(ctx)->data, "push:again");
  EXPECT_FALSE(conn->Close());
}

// Writers on several threads and one reader: every message arrives whole and
// each writer's messages keep their order.
TEST(WsTest, ConcurrentWritersWithOneReader) {
  auto server = StartServer(fake_ws::EchoBehaviour());
  auto conn = MustConnect(server->url());
  ASSERT_TRUE(conn);
  constexpr int kWriters = 4, kEach = 200;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        std::string body = std::to_string(w) + ":" + std::to_string(i) + ":" + std::string(i * 10, 'p');
        ASSERT_FALSE(conn->WriteText(base::Background(), body));
      }
    });
  }
  std::vector<int> next(kWriters, 0);
  for (int n = 0; n < kWriters * kEach; ++n) {
    auto m = conn->Read(base::Background());
    ASSERT_TRUE(m.ok()) << m.error().message();
    int w = std::stoi(m->data.substr(0, m->data.find(':')));
    std::string rest = m->data.substr(m->data.find(':') + 1);
    int i = std::stoi(rest.substr(0, rest.find(':')));
    ASSERT_EQ(i, next[w]) << "writer " << w;
    EXPECT_EQ(rest.size() - rest.find(':') - 1, static_cast<size_t>(i * 10));
    next[w]++;
  }
  for (auto& t : writers) t.join();
  EXPECT_FALSE(conn->Close());
}

}  // namespace
}  // namespace parleyd::ws
