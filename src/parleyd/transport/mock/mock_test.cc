#include "parleyd/transport/mock/mock.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/line_reader.h"

namespace parleyd::transport::mock {
namespace {

class RecordingHandler : public MessageHandler {
 public:
  base::Error HandleInbound(const base::Ctx&, InboundMessage msg) override {
    std::lock_guard<std::mutex> lock(mu);
    messages.push_back(msg);
    if (!fail_with.empty()) return base::Error::New(fail_with);
    return base::Error();
  }
  std::mutex mu;
  std::vector<InboundMessage> messages;
  std::string fail_with;
};

// A mock transport wired to pipes: the test writes input lines and reads the
// output lines.
struct Pipes {
  base::UniqueFd in_r, in_w, out_r, out_w;
  Pipes() {
    EXPECT_FALSE(base::MakePipe(&in_r, &in_w));
    EXPECT_FALSE(base::MakePipe(&out_r, &out_w));
  }
  void Write(const std::string& s) { ASSERT_FALSE(base::WriteAll(in_w.get(), s, base::Background())); }
  // Everything written to the output so far (the writer must be finished).
  std::string DrainOutput() {
    out_w.Reset();
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out_r.get(), buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
  }
};

TEST(MockTransport, InboundLinesAndOutputRecords) {
  Pipes p;
  // The transport owns (and closes) the read end of its input.
  Transport t(p.in_r.Release(), p.out_w.get());
  RecordingHandler h;
  p.Write(
      "{\"chatId\":\"c\",\"userId\":\"u\",\"text\":\"hi\"}\n"
      "\n"
      "not json\n"
      "   \n"
      "null\n"
      "{\"chatId\":\"c\",\"userId\":\"u\"}\n"
      "{\"CHATID\":\"c2\",\"UserId\":\"u2\",\"text\":\"yo\",\"messageId\":\"m9\",\"replyToId\":\"r1\"}\r\n"
      "{\"chatId\":5,\"userId\":\"u\",\"text\":\"x\"}\n"
      "[1]\n"
      "{\"chatId\":\"c\",\"userId\":\"u\",\"text\":\"last\"}");
  p.in_w.Reset();
  EXPECT_FALSE(t.Start(base::Background(), &h));

  ASSERT_EQ(h.messages.size(), 3u);
  EXPECT_EQ(h.messages[0].MessageID, "in-1");
  EXPECT_EQ(h.messages[0].Platform, "mock");
  EXPECT_EQ(h.messages[0].Text, "hi");
  EXPECT_EQ(h.messages[1].ChatID, "c2");
  EXPECT_EQ(h.messages[1].UserID, "u2");
  EXPECT_EQ(h.messages[1].MessageID, "m9");  // given ids consume no counter value
  EXPECT_EQ(h.messages[1].ReplyToID, "r1");
  EXPECT_EQ(h.messages[2].MessageID, "in-2");

  auto id = t.SendMessage(base::Background(), "c", OutboundMessage{.Text = "a<b>&c\u2028"});
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "out-3");
  EXPECT_FALSE(t.ShowTyping(base::Background(), "c"));

  std::string out = p.DrainOutput();
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(out.substr(start, nl - start));
  }
  ASSERT_EQ(lines.size(), 8u) << out;
  EXPECT_EQ(lines[0].rfind("{\"action\":\"error\",\"text\":\"malformed inbound: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("{\"action\":\"error\",\"text\":\"malformed inbound: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "{\"action\":\"error\",\"text\":\"inbound missing required fields (chatId, userId, text)\"}");
  EXPECT_EQ(lines[3], lines[2]);
  EXPECT_EQ(lines[4].rfind("{\"action\":\"error\",\"text\":\"malformed inbound: ", 0), 0u) << lines[4];
  EXPECT_EQ(lines[5].rfind("{\"action\":\"error\",\"text\":\"malformed inbound: ", 0), 0u) << lines[5];
  EXPECT_EQ(lines[6], "{\"action\":\"send\",\"chatId\":\"c\",\"messageId\":\"out-3\",\"text\":\"a\\u003cb\\u003e\\u0026c\\u2028\"}");
  EXPECT_EQ(lines[7], "{\"action\":\"typing\",\"chatId\":\"c\"}");
}

TEST(MockTransport, HandlerErrorsAreReportedAndReadingGoesOn) {
  Pipes p;
  Transport t(p.in_r.Release(), p.out_w.get());
  RecordingHandler h;
  h.fail_with = "router is shut down";
  p.Write("{\"chatId\":\"c\",\"userId\":\"u\",\"text\":\"1\"}\n{\"chatId\":\"c\",\"userId\":\"u\",\"text\":\"2\"}\n");
  p.in_w.Reset();
  EXPECT_FALSE(t.Start(base::Background(), &h));
  EXPECT_EQ(h.messages.size(), 2u);
  std::string out = p.DrainOutput();
  EXPECT_EQ(out,
            "{\"action\":\"error\",\"text\":\"handler: router is shut down\"}\n"
            "{\"action\":\"error\",\"text\":\"handler: router is shut down\"}\n");
}

TEST(MockTransport, UnsupportedOperationsWriteNothing) {
  Pipes p;
  Transport t(p.in_r.Release(), p.out_w.get());
  EXPECT_EQ(t.EditMessage(base::Background(), "c", "m", {}).message(), "mock transport does not support message edit");
  auto att = t.SendAttachment(base::Background(), "c", OutboundAttachment{.Kind = "file", .Path = "/x"});
  ASSERT_FALSE(att.ok());
  EXPECT_EQ(att.error().message(), "mock: attachment send not supported");
  EXPECT_FALSE(t.EndStream(base::Background(), "c", "m"));
  auto caps = t.Capabilities();
  EXPECT_EQ(caps.MaxMessageLength, 1000);
  EXPECT_FALSE(caps.SupportsMessageEdit || caps.SupportsReactions || caps.DeferUntilTurnEnd);
  transport::Transport* as_transport = &t;
  EXPECT_EQ(dynamic_cast<Reactor*>(as_transport), nullptr);
  EXPECT_EQ(p.DrainOutput(), "");
}

TEST(MockTransport, CancellationReleasesABlockedRead) {
  Pipes p;
  Transport t(p.in_r.Release(), p.out_w.get());
  RecordingHandler h;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error result;
  std::thread runner([&, ctx = ctx] { result = t.Start(ctx, &h); });
  p.Write("{\"chatId\":\"c\",\"userId\":\"u\",\"text\":\"1\"}\n");
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> lock(h.mu);
      if (!h.messages.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  cancel();
  runner.join();
  EXPECT_TRUE(result.Is(base::Canceled()));
  EXPECT_EQ(h.messages.size(), 1u);
  // Stop after the cancellation-triggered stop returns the same result.
  EXPECT_EQ(t.Stop(), t.Stop());
}

TEST(MockTransport, StopEndsStartWithSuccess) {
  Pipes p;
  Transport t(p.in_r.Release(), p.out_w.get());
  RecordingHandler h;
  base::Error result = base::Error::New("not run");
  std::thread runner([&] { result = t.Start(base::Background(), &h); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  base::Error first = t.Stop();
  runner.join();
  EXPECT_FALSE(result) << result.message();
  EXPECT_EQ(first, t.Stop());
}

// Standard input on /dev/null (a service without a terminal) is an empty
// chat, not an error, also where poll reports it as POLLNVAL (macOS).
TEST(MockTransport, DevNullInputEndsStartWithSuccess) {
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  Pipes p;
  Transport t(in, p.out_w.get());
  RecordingHandler h;
  base::Error err = t.Start(base::Background(), &h);
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(h.messages.empty());
  EXPECT_EQ(p.DrainOutput(), "");
}

TEST(MockTransport, OverlongLineEndsStartWithTheScannerError) {
  Pipes p;
  Transport t(p.in_r.Release(), p.out_w.get());
  RecordingHandler h;
  std::thread writer([&] {
    std::string big((1 << 20) + 10, 'x');
    (void)base::WriteAll(p.in_w.get(), big + "\n", base::Background());
    p.in_w.Reset();
  });
  base::Error err = t.Start(base::Background(), &h);
  writer.join();
  EXPECT_TRUE(err.Is(base::LineTooLong())) << err.message();
}

TEST(MockTransport, ConcurrentSendsGetUniqueIdsAndWholeLines) {
  Pipes p;
  Transport t(p.in_r.Release(), p.out_w.get());
  std::string out;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p.out_r.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  });
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&] {
      for (int j = 0; j < 50; ++j) ASSERT_TRUE(t.SendMessage(base::Background(), "c", {.Text = "x"}).ok());
    });
  }
  for (auto& s : senders) s.join();
  p.out_w.Reset();
  reader.join();
  std::set<std::string> ids;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = out.substr(start, nl - start);
    auto j = base::ParseJSON(line);
    ASSERT_TRUE(j.ok()) << line;
    ids.insert((*j)["messageId"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 200u);
}

}  // namespace
}  // namespace parleyd::transport::mock
