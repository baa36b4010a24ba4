#include "parleyd/httpx/httpx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/text.h"
#include "testing/fake_telegram/http_server.h"

namespace parleyd::httpx {
namespace {

using fake_telegram::HttpRequest;
using fake_telegram::HttpServer;
using fake_telegram::ResponseWriter;
using namespace std::chrono_literals;

// A local server whose routes the tests choose by path.
class HttpxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<HttpServer>([this](const HttpRequest& req, ResponseWriter& w) { Handle(req, w); });
    ASSERT_FALSE(server_->Start());
    client_ = std::make_unique<Client>(ClientOptions{.base_url = server_->base_url() + "/"});
  }
  void TearDown() override {
    server_->Stop();
  }

  void Handle(const HttpRequest& req, ResponseWriter& w) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
    }
    received_++;
    if (req.path.rfind("/hang", 0) == 0) {
      server_->WaitStopFor(60s);
      w.Abort();
    } else if (req.path == "/echo") {
      w.Reply(200, "text/plain", req.method + " " + req.Header("Content-Type") + " " + req.body, {{"X-Echo", "yes"}});
    } else if (req.path == "/trickle") {
      // Ten chunks, a pause before each: slow, but never silent for long.
      w.BeginChunked(200, "application/octet-stream");
      for (int i = 0; i < 10; i++) {
        if (server_->WaitStopFor(60ms) || !w.WriteChunk(std::string(1000, 'a' + i))) return;
      }
      w.EndChunked();
    } else if (req.path == "/stall") {
      w.BeginChunked(200, "application/octet-stream");
      w.WriteChunk("first bytes");
      server_->WaitStopFor(60s);
      w.Abort();
    } else if (req.path == "/to-file") {
      w.Reply(302, "text/plain", "", {{"Location", "file:///etc/hostname"}});
    } else if (req.path == "/missing") {
      w.Reply(404, "text/plain", "nothing here");
    } else if (req.path == "/bytes") {
      w.Reply(200, "application/octet-stream", std::string(std::stoul(req.query), 'x'));
    } else if (req.path == "/multipart") {
      std::vector<fake_telegram::MultipartPart> parts;
      if (auto e = fake_telegram::ParseMultipart(req.Header("Content-Type"), req.body, &parts)) {
        w.Reply(400, "text/plain", e.message());
        return;
      }
      std::string out;
      for (const auto& p : parts) out += p.name + "|" + p.filename + "|" + p.content_type + "|" + p.data + "\n";
      w.Reply(200, "text/plain", out);
    } else if (req.path == "/events") {
      // One stream cut at awkward places: inside a line, between CR and LF.
      w.BeginChunked(200, "text/event-stream");
      for (std::string_view c : {": hello\r", "\nevent: upd", "ate\ndata: a\ndata: b\r\n\r\n", "id: 7\nretry: 1500\ndat",
                                 "a:plain\n\n", "data: tail\n\n"}) {
        if (!w.WriteChunk(c)) return;
      }
      w.EndChunked();
    } else if (req.path == "/endless") {
      w.BeginChunked(200, "text/plain");
      while (w.WriteChunk("chunk\n") && !server_->WaitStopFor(5ms)) {
      }
    } else {
      w.Reply(500, "text/plain", "unknown route");
    }
  }

  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<Client> client_;
  std::mutex mu_;
  std::vector<HttpRequest> requests_;
  std::atomic<int> received_{0};
};

TEST_F(HttpxTest, ReturnsStatusHeadersAndBodyWithoutTreatingErrorsStatusesAsFailures) {
  auto ok = client_->PostJSON(base::Background(), "/echo", R"({"a":1})");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"(POST application/json {"a":1})");
  EXPECT_EQ(ok->Header("x-echo"), "yes");

  auto missing = client_->Get(base::Background(), server_->base_url() + "/missing");
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "nothing here");
}

// Servers refuse a body method without a length (411); GET and DELETE carry
// none, and an empty body gets no made-up form Content-Type.
TEST_F(HttpxTest, BodilessPutPostAndPatchStateAZeroLength) {
  struct Case {
    std::string method;
    std::string length;  // "" when the header must be absent
  };
  for (const Case& c : {Case{"PUT", "0"}, Case{"POST", "0"}, Case{"PATCH", "0"}, Case{"DELETE", ""},
                        Case{"GET", ""}}) {
    Request req;
    req.method = c.method;
    req.url = "/echo";
    auto r = client_->Do(base::Background(), req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::lock_guard<std::mutex> lock(mu_);
    const HttpRequest& got = requests_.back();
    EXPECT_EQ(got.method, c.method);
    bool has_length = false;
    for (const auto& [k, v] : got.headers) has_length |= base::EqualFoldASCII(k, "Content-Length");
    EXPECT_EQ(has_length, !c.length.empty()) << c.method;
    EXPECT_EQ(got.Header("Content-Length"), c.length) << c.method;
    EXPECT_EQ(got.Header("Content-Type"), "") << c.method;
  }
  Request put;
  put.method = "PUT";
  put.url = "/echo";
  put.headers.emplace_back("Content-Type", "application/json");
  put.body = "{}";
  auto r = client_->Do(base::Background(), put);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "PUT application/json {}");
}

TEST_F(HttpxTest, ReusesConnectionsAcrossCalls) {
  for (int i = 0; i < 5; i++) {
    auto r = client_->Get(base::Background(), "/echo");
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  EXPECT_EQ(server_->connections(), 1);
}

TEST_F(HttpxTest, StallLimitBoundsProgressNotTotalTime) {
  // Slower in total than the stall limit, but bytes keep coming: succeeds,
  // also past a client default that would have ended it.
  Client slow_default(ClientOptions{.base_url = server_->base_url(), .timeout = 200ms});
  Request req;
  req.url = "/trickle";
  req.timeout = -1ms;  // no overall limit
  req.stall_timeout = 400ms;
  auto r = slow_default.Do(base::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body.size(), 10000u);
  // The old way: the overall limit ends it.
  req.stall_timeout = 0ms;
  req.timeout = 0ms;
  r = slow_default.Do(base::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::DeadlineExceeded())) << r.error().message();

  // No byte for the stall limit: fails with ErrStalled, not a deadline.
  req.url = "/stall";
  req.timeout = -1ms;
  req.stall_timeout = 150ms;
  r = client_->Do(base::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrStalled())) << r.error().message();
  EXPECT_FALSE(r.error().Is(base::DeadlineExceeded()));
  EXPECT_NE(r.error().message().find("transfer stalled (no data for 150ms)"), std::string::npos)
      << r.error().message();
}

TEST_F(HttpxTest, DeadlineAndCancellationAreDistinguishable) {
  // Per-call timeout.
  Request req;
  req.url = "/hang/secret-token?key=secret-token";
  req.timeout = 200ms;
  auto r = client_->Do(base::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::DeadlineExceeded())) << r.error().message();
  EXPECT_FALSE(r.error().Is(base::Canceled()));
  EXPECT_EQ(r.error().message().find("secret-token"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("context deadline exceeded"), std::string::npos);

  // The context's deadline.
  auto [dctx, dcancel] = base::WithTimeout(base::Background(), 200ms);
  r = client_->Get(dctx, "/hang");
  dcancel();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::DeadlineExceeded())) << r.error().message();

  // Cancellation while the server holds the request: ends promptly.
  auto [cctx, cancel] = base::WithCancel(base::Background());
  int before = received_.load();
  std::thread canceller([&, cancel = cancel] {
    while (received_.load() == before) std::this_thread::sleep_for(1ms);
    cancel();
  });
  auto start = base::Clock::now();
  r = client_->Get(cctx, "/hang/secret-token");
  auto took = base::Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::Canceled())) << r.error().message();
  EXPECT_FALSE(r.error().Is(base::DeadlineExceeded()));
  EXPECT_LT(took, 5s);  // the server would hold it for a minute
  EXPECT_EQ(r.error().message().find("secret-token"), std::string::npos) << r.error().message();

  // An already-cancelled context sends nothing.
  before = received_.load();
  r = client_->Get(cctx, "/echo");
  EXPECT_TRUE(r.error().Is(base::Canceled()));
  EXPECT_EQ(received_.load(), before);
}

TEST_F(HttpxTest, BodyCapAcceptsExactSizeAndRefusesOneMore) {
  Request req;
  req.url = "/bytes?1000";
  req.max_body = 1000;
  auto r = client_->Do(base::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body.size(), 1000u);

  req.max_body = 999;
  r = client_->Do(base::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrBodyTooLarge()));
  EXPECT_NE(r.error().message().find("999-byte cap"), std::string::npos) << r.error().message();
}

TEST_F(HttpxTest, MultipartPartsArriveInOrderWithBinaryData) {
  Request req;
  req.method = "POST";
  req.url = "/multipart";
  Multipart form;
  form.AddField("chat_id", "42");
  form.AddField("caption", "héllo");
  form.AddFile("document", "report.bin", std::string("a\0b\r\n--c", 8), "application/octet-stream");
  req.multipart = form;
  auto r = client_->Do(base::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, "chat_id|||42\ncaption|||héllo\ndocument|report.bin|application/octet-stream|" +
                         std::string("a\0b\r\n--c", 8) + "\n");
}

TEST_F(HttpxTest, StreamsServerSentEvents) {
  std::vector<SSEEvent> events;
  SSEParser parser([&](const SSEEvent& ev) {
    events.push_back(ev);
    return base::Error();
  });
  int head_status = 0;
  Request req;
  req.url = "/events";
  req.on_head = [&](const ResponseHead& h) {
    head_status = h.status;
    EXPECT_EQ(FindHeader(h.headers, "Content-Type"), "text/event-stream");
  };
  req.on_body = [&](std::string_view chunk) { return !parser.Feed(chunk); };
  auto r = client_->Do(base::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(head_status, 200);
  EXPECT_TRUE(r->body.empty());
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event, "update");
  EXPECT_EQ(events[0].data, "a\nb");
  EXPECT_EQ(events[1].event, "message");
  EXPECT_EQ(events[1].data, "plain");
  EXPECT_EQ(events[1].id, "7");
  EXPECT_EQ(events[1].retry_ms, 1500);
  EXPECT_EQ(events[2].data, "tail");
  EXPECT_EQ(events[2].id, "7");  // the last event ID persists
}

TEST_F(HttpxTest, StreamingCallbackCanStopAnEndlessBody) {
  int chunks = 0;
  Request req;
  req.url = "/endless";
  req.on_body = [&](std::string_view) { return ++chunks < 3; };
  auto r = client_->Do(base::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrAborted())) << r.error().message();
  EXPECT_EQ(chunks, 3);
}

TEST_F(HttpxTest, FailuresNeverNameTheUrl) {
  // A port with nothing listening: bind a server, note its port, stop it.
  HttpServer gone([](const HttpRequest&, ResponseWriter&) {});
  ASSERT_FALSE(gone.Start());
  std::string url = gone.base_url() + "/bot123:SECRET/getMe?token=SECRET";
  gone.Stop();
  auto r = client_->Get(base::Background(), url);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().find("SECRET"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().rfind("http GET 127.0.0.1:", 0), 0u) << r.error().message();

  r = client_->Get(base::Background(), "ftp://example.org/SECRET");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().find("SECRET"), std::string::npos) << r.error().message();
}

// Only http and https are spoken, redirects included: a URL taken from a
// platform message must never make the gateway read a local file.
TEST_F(HttpxTest, OnlyHttpAndHttpsAreFetched) {
  for (std::string url : {"file:///etc/hostname", "FILE:///etc/hostname", "dict://127.0.0.1:1/x", "gopher://127.0.0.1:1/"}) {
    auto r = client_->Get(base::Background(), url);
    EXPECT_FALSE(r.ok()) << url;
  }
  Client following(ClientOptions{.base_url = server_->base_url() + "/", .follow_redirects = true});
  auto r = following.Get(base::Background(), "/to-file");
  ASSERT_FALSE(r.ok()) << r->status << " " << r->body;
  EXPECT_EQ(received_.load(), 1);
}

TEST_F(HttpxTest, ConcurrentCallsFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; i++) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; j++) {
        auto r = client_->PostJSON(base::Background(), "/echo", std::to_string(i * 10 + j));
        if (r.ok() && r->body == "POST application/json " + std::to_string(i * 10 + j)) ok++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 30);
}

struct SplitCase {
  std::vector<std::string> chunks;
  std::vector<std::string> lines;
};

TEST(LineSplitterTest, SplitsOnEveryLineEndAcrossChunks) {
  const std::vector<SplitCase> cases = {
      {{"a\nb\n"}, {"a", "b"}},
      {{"a\r", "\nb\r\n"}, {"a", "b"}},       // CRLF split between chunks
      {{"a\rb\r"}, {"a", "b"}},               // bare CR
      {{"a\r", "\r\n"}, {"a", ""}},           // CR then CRLF: two lines
      {{"par", "tial", "\n", "\n"}, {"partial", ""}},
  };
  for (const auto& c : cases) {
    LineSplitter s;
    std::vector<std::string> got;
    for (const auto& chunk : c.chunks) {
      ASSERT_FALSE(s.Feed(chunk, [&](std::string_view l) {
        got.emplace_back(l);
        return base::Error();
      }));
    }
    EXPECT_EQ(got, c.lines);
  }
}

TEST(LineSplitterTest, RefusesOverlongLines) {
  LineSplitter s(4);
  auto noop = [](std::string_view) { return base::Error(); };
  EXPECT_FALSE(s.Feed("abcd\n", noop));
  EXPECT_TRUE(s.Feed("ab", noop).ok());
  EXPECT_FALSE(s.Feed("cde", noop).ok());
}

}  // namespace
}  // namespace parleyd::httpx
