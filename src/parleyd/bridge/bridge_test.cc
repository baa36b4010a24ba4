#include "parleyd/bridge/bridge.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/recording_transport/recording_transport.h"

namespace parleyd::bridge {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
namespace fakes = parleyd::fakes;

// One event line, taken by the bridge when the fake clock reads `ms` since the
// start of the turn.
struct Step {
  int ms;
  std::string line;
};

struct Case {
  std::string name;
  transport::Capabilities caps;
  std::vector<Step> steps;
  std::vector<std::string> want;  // fakes::Call::String() of every call but typing
  std::string wantErr;            // exact text; empty for success
  bool closeQueue = false;        // the stream ends after the steps (agent died)
  fakes::RecordingTransport::Failer failer = nullptr;
  bool reactor = false;  // the transport implements Reactor
};

transport::Capabilities editCaps(int64_t max = 0) {
  return {.SupportsMessageEdit = true, .MaxMessageLength = max};
}
transport::Capabilities chunkCaps(int64_t max = 0) { return {.MaxMessageLength = max}; }
transport::Capabilities deferCaps(int64_t max = 0) { return {.MaxMessageLength = max, .DeferUntilTurnEnd = true}; }

std::string line(const base::Json& j) { return base::EncodeJSON(j); }
std::string rep(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Runs one case: every event is queued at once; a queue subscription sets the
// fake clock to the step's time as the bridge takes it, so the throttle sees
// the scripted times without sleeping.
void runCase(const Case& c) {
  SCOPED_TRACE(c.name);
  std::shared_ptr<fakes::RecordingTransport> tr =
      c.reactor ? std::make_shared<fakes::ReactingTransport>(c.caps) : std::make_shared<fakes::RecordingTransport>(c.caps);
  if (c.failer) tr->SetFailer(c.failer);
  auto clock = std::make_shared<fakes::FakeClock>();
  Bridge b(tr, "chat", clock);
  b.SetInboundRef("in1");
  auto q = std::make_shared<hostclient::EventQueue>(256);
  for (const auto& s : c.steps) ASSERT_TRUE(q->TryPut(fakes::EventFromLine(s.line)));
  if (c.closeQueue) q->Close();
  const size_t total = c.steps.size();
  base::Subscription sub = q->Subscribe([&] {
    size_t taken = total - q->size();
    if (taken > 0 && taken <= total) clock->SetSinceStart(std::chrono::milliseconds(c.steps[taken - 1].ms));
  });
  base::Error err = b.Run(base::Background(), q);
  EXPECT_EQ(err.message(), c.wantErr);
  EXPECT_THAT(tr->Strings(/*with_typing=*/false), ElementsAreArray(c.want));
}

const std::string kDigits25 = "abcdefghij0123456789ABCDE";

TEST(BridgeStreamingTest, EditPlatforms) {
  const Case cases[] = {
      {.name = "edits are throttled to one per 800 ms; the flush edits only text not shown yet",
       .caps = editCaps(),
       .steps = {{0, fakes::TextDelta("A")}, {300, fakes::TextDelta("B")}, {900, fakes::TextDelta("C")},
                 {900, fakes::AgentEnd()}},
       .want = {"send m1 stream: A", "edit m1 stream: ABC", "end m1"}},
      {.name = "the flush forces the edit of text held back by the throttle",
       .caps = editCaps(),
       .steps = {{0, fakes::TextDelta("A")}, {300, fakes::TextDelta("B")}, {300, fakes::AgentEnd()}},
       .want = {"send m1 stream: A", "edit m1 stream: AB", "end m1"}},
      {.name = "25 bytes with a limit of 10 become three streamed messages, the first anchored",
       .caps = {.SupportsMessageEdit = true, .SupportsThreads = true, .MaxMessageLength = 10},
       .steps = {{0, fakes::TextDelta(kDigits25)}, {0, fakes::AgentEnd()}},
       .want = {"send m1 stream ^in1: abcdefghij", "send m2 stream: 0123456789", "send m3 stream: ABCDE",
                "end m3"}},
      {.name = "a split never cuts a character in two",
       .caps = editCaps(10),
       .steps = {{0, fakes::TextDelta("你好世界")}, {0, fakes::AgentEnd()}},
       .want = {"send m1 stream: 你好世", "send m2 stream: 界", "end m2"}},
      {.name = "text that outgrows the limit while throttled is split at the flush",
       .caps = editCaps(4),
       .steps = {{0, fakes::TextDelta("ab")}, {100, fakes::TextDelta("cdef")}, {200, fakes::AgentEnd()}},
       .want = {"send m1 stream: ab", "edit m1 stream: abcd", "send m2 stream: ef", "end m2"}},
      {.name = "every flush point closes the answer message",
       .caps = editCaps(),
       .steps = {{0, fakes::TextDelta("a")}, {0, fakes::ToolStart("  bash ")}, {0, fakes::ToolEnd()},
                 {0, fakes::TextDelta("b")}, {0, fakes::AgentEnd()}},
       .want = {"send m1 stream: a", "end m1", "send m2: 调用工具：`bash`", "send m3 stream: b", "end m3"}},
      {.name = "thinking after text closes the text; text after thinking sends the thinking",
       .caps = editCaps(),
       .steps = {{0, fakes::TextDelta("a")}, {0, fakes::ThinkingDelta("hmm")}, {0, fakes::TextDelta("b")},
                 {0, fakes::AgentEnd()}},
       .want = {"send m1 stream: a", "end m1", "send m2: 思考：\nhmm", "send m3 stream: b", "end m3"}},
  };
  for (const auto& c : cases) runCase(c);
}

TEST(BridgeStreamingTest, ChunkPlatforms) {
  const Case cases[] = {
      {.name = "chunks are cut after the last line feed within the limit",
       .caps = chunkCaps(10),
       .steps = {{0, fakes::TextDelta("line1\nline2\nline3")}, {0, fakes::AgentEnd()}},
       .want = {"send m1: line1", "send m2: line2", "send m3: line3"}},
      {.name = "without a limit nothing is sent before a flush point",
       .caps = chunkCaps(0),
       .steps = {{0, fakes::TextDelta("a")}, {0, fakes::TextDelta("b")}, {0, fakes::MessageEnd()},
                 {0, fakes::AgentEnd()}},
       .want = {"send m1: ab"}},
      {.name = "a cut without a line feed stays on a character boundary",
       .caps = chunkCaps(10),
       .steps = {{0, fakes::TextDelta("一二三四五")}, {0, fakes::AgentEnd()}},
       .want = {"send m1: 一二三", "send m2: 四五"}},
      {.name = "a line feed as the first byte is no cut point",
       .caps = chunkCaps(4),
       .steps = {{0, fakes::TextDelta("\nabcdef")}, {0, fakes::AgentEnd()}},
       .want = {"send m1: \nabc", "send m2: def"}},
      {.name = "thinking is trimmed and sent before the answer",
       .caps = chunkCaps(0),
       .steps = {{0, fakes::ThinkingDelta("  plan  ")}, {0, fakes::TextDelta("ok")}, {0, fakes::AgentEnd()}},
       .want = {"send m1: 思考：\nplan", "send m2: ok"}},
      {.name = "a long thinking message is sent in pieces",
       .caps = chunkCaps(12),
       .steps = {{0, fakes::ThinkingDelta("一二三四五")}, {0, fakes::AgentEnd()}},
       .want = {"send m1: 思考：\n", "send m2: 一二三四", "send m3: 五"}},
  };
  for (const auto& c : cases) runCase(c);
}

TEST(BridgeStreamingTest, ErrorsAreShownOnlyBeforeOutput) {
  const std::string raw300(300, 'x');
  const std::string rawChinese = "a" + rep("错", 100);  // byte 240 falls inside a character
  const Case cases[] = {
      {.name = "a raw line is cut to 240 bytes",
       .caps = chunkCaps(),
       .steps = {{0, raw300}, {0, fakes::AgentEnd()}},
       .want = {"send m1: (agent error) " + std::string(240, 'x') + "…"}},
      {.name = "the 240-byte cut backs up to a character boundary",
       .caps = chunkCaps(),
       .steps = {{0, rawChinese}, {0, fakes::AgentEnd()}},
       .want = {"send m1: (agent error) a" + rep("错", 79) + "…"}},
      {.name = "error texts are taken in order error, message, data.error, data.message and joined",
       .caps = chunkCaps(),
       .steps = {{0, line({{"type", "error"}, {"error", ""}, {"message", "bad key"}})},
                 {0, line({{"type", "error"}, {"data", {{"message", "later"}}}})},
                 {0, line({{"type", "error"}, {"data", {{"error", "first"}, {"message", "x"}}}})},
                 {0, fakes::AgentEnd()}},
       .want = {"send m1: bad key\nlater\nfirst"}},
      {.name = "an error after output is never shown",
       .caps = chunkCaps(),
       .steps = {{0, fakes::TextDelta("hi")}, {0, fakes::MessageEnd()},
                 {0, line({{"type", "error"}, {"error", "boom"}})}, {0, fakes::AgentEnd()}},
       .want = {"send m1: hi"}},
      {.name = "a failed model call is shown at its message_end",
       .caps = editCaps(),
       .steps = {{0, fakes::MessageEnd("error", "")}, {0, fakes::MessageEnd("error", "rate limited")},
                 {0, fakes::AgentEnd()}},
       .want = {"send m1: ⚠ 模型调用失败（无具体错误信息）", "send m2: rate limited"}},
      {.name = "pending errors go out before a tool summary; then no more",
       .caps = chunkCaps(),
       .steps = {{0, line({{"type", "error"}, {"error", "e1"}})}, {0, fakes::ToolStart("")},
                 {0, line({{"type", "error"}, {"error", "e2"}})}, {0, fakes::AgentEnd()}},
       .want = {"send m1: e1", "send m2: 调用工具：`unknown`"}},
      {.name = "thinking is not output: a later error is still shown",
       .caps = chunkCaps(),
       .steps = {{0, fakes::ThinkingDelta("t")}, {0, line({{"type", "error"}, {"error", "e"}})},
                 {0, fakes::AgentEnd()}},
       .want = {"send m1: 思考：\nt", "send m2: e"}},
      {.name = "joined errors longer than the platform's limit go out in pieces",
       .caps = editCaps(10),
       .steps = {{0, line({{"type", "error"}, {"error", "first err"}})},
                 {0, line({{"type", "error"}, {"error", "second"}})}, {0, fakes::AgentEnd()}},
       .want = {"send m1: first err\n", "send m2: second"}},
      {.name = "a tool summary with a long name goes out in pieces",
       .caps = chunkCaps(20),
       .steps = {{0, fakes::ToolStart("abcdefghijklmnop")}, {0, fakes::AgentEnd()}},
       .want = {"send m1: 调用工具：`abcd", "send m2: efghijklmnop`"}},
  };
  for (const auto& c : cases) runCase(c);
}

TEST(BridgeStreamingTest, FailuresAndTheEndOfTheStream) {
  int sends = 0, cutSends = 0;
  const Case cases[] = {
      {.name = "a stream that ends without agent_end flushes and fails with restart_session",
       .caps = chunkCaps(),
       .steps = {{0, fakes::TextDelta("partial")}},
       .want = {"send m1: partial"},
       .wantErr = "bridge: agent event stream closed before agent_end",
       .closeQueue = true},
      {.name = "the first transport error is returned at agent_end; the turn goes on",
       .caps = chunkCaps(),
       .steps = {{0, fakes::TextDelta("a")}, {0, fakes::MessageEnd()}, {0, fakes::TextDelta("b")},
                 {0, fakes::AgentEnd()}},
       .want = {"send m1: a (failed)", "send m2: b"},
       .wantErr = "net down",
       .failer = [&sends](const fakes::Call& c) {
         return c.Op == "send" && sends++ == 0 ? base::Error::New("net down") : base::Error();
       }},
      {.name = "after a failed cut the rest still goes out within the limit",
       .caps = chunkCaps(6),
       .steps = {{0, fakes::TextDelta("abcdefghijkl")}, {0, fakes::AgentEnd()}},
       .want = {"send m1: abcdef (failed)", "send m2: abcdef", "send m3: ghijkl"},
       .wantErr = "net down",
       .failer = [&cutSends](const fakes::Call& c) {
         return c.Op == "send" && cutSends++ == 0 ? base::Error::New("net down") : base::Error();
       }},
      {.name = "the anchor is used once, even by a failed send",
       .caps = {.SupportsThreads = true},
       .steps = {{0, fakes::ToolStart("a")}, {0, fakes::ToolStart("b")}, {0, fakes::AgentEnd()}},
       .want = {"send m1 ^in1: 调用工具：`a` (failed)", "send m2: 调用工具：`b`"},
       .wantErr = "refused",
       .failer = [](const fakes::Call& c) {
         return c.Text == "调用工具：`a`" ? base::Error::New("refused") : base::Error();
       }},
      {.name = "reactions: 👀 while working, ✅ at a clean end",
       .caps = {.SupportsReactions = true},
       .steps = {{0, fakes::AgentEnd()}},
       .want = {"react+ in1: 👀", "react- in1: 👀", "react+ in1: ✅"},
       .reactor = true},
      {.name = "reactions: ❌ when the turn fails",
       .caps = {.SupportsReactions = true},
       .steps = {},
       .want = {"react+ in1: 👀", "react- in1: 👀", "react+ in1: ❌"},
       .wantErr = "bridge: agent event stream closed before agent_end",
       .closeQueue = true,
       .reactor = true},
      {.name = "reactions: a failed add is not remembered, so nothing is removed later",
       .caps = {.SupportsReactions = true},
       .steps = {{0, fakes::AgentEnd()}},
       .want = {"react+ in1: 👀 (failed)", "react+ in1: ✅"},
       .failer = [](const fakes::Call& c) {
         return c.Op == "react+" && c.Text == "👀" ? base::Error::New("no") : base::Error();
       },
       .reactor = true},
      {.name = "reactions flagged but no Reactor: nothing, no error",
       .caps = {.SupportsReactions = true},
       .steps = {{0, fakes::AgentEnd()}},
       .want = {}},
  };
  for (const auto& c : cases) runCase(c);
}

TEST(BridgeStreamingTest, RestartFailureCarriesTheFirstError) {
  auto tr = std::make_shared<fakes::RecordingTransport>(chunkCaps());
  tr->SetFailer([](const fakes::Call&) { return base::Error::New("net down"); });
  Bridge b(tr, "chat");
  auto q = std::make_shared<hostclient::EventQueue>(4);
  q->TryPut(fakes::EventFromLine(fakes::ToolStart("x")));
  q->Close();
  base::Error err = b.Run(base::Background(), q);
  auto f = hostclient::FindTypedFailure(err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Code(), "process_exited");
  EXPECT_EQ(f->Phase(), "turn");
  EXPECT_EQ(f->Recoverability(), "restart_session");
  EXPECT_EQ(err.cause().message(), "net down");
}

TEST(BridgeStreamingTest, ContextEndReturnsItsErrorWithoutSending) {
  auto tr = std::make_shared<fakes::RecordingTransport>(chunkCaps());
  Bridge b(tr, "chat");
  auto q = std::make_shared<hostclient::EventQueue>(4);
  q->TryPut(fakes::EventFromLine(fakes::TextDelta("buffered")));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  base::Error err = b.Run(ctx, q);
  EXPECT_TRUE(err.Is(base::Canceled()));
  EXPECT_THAT(tr->Calls(), IsEmpty());
}

TEST(BridgeDeferredTest, Digest) {
  const Case cases[] = {
      {.name = "tool count and whole seconds rounded up",
       .caps = deferCaps(),
       .steps = {{0, fakes::ToolStart("a")}, {100, fakes::ToolStart("b")}, {3200, fakes::AssistantEnd("done")},
                 {3200, fakes::AgentEnd()}},
       .want = {"send m1: 调用了 2 次工具，耗时 4 秒。\n\ndone"}},
      {.name = "neither text nor error",
       .caps = deferCaps(),
       .steps = {{0, fakes::TextDelta("ignored")}, {0, fakes::AgentEnd()}},
       .want = {"send m1: ⚠️ 未返回文本内容"}},
      {.name = "the last assistant text and the last error",
       .caps = {.SupportsThreads = true, .DeferUntilTurnEnd = true},
       .steps = {{0, fakes::AssistantEnd("first")}, {0, fakes::AssistantEnd("")},
                 {0, fakes::AssistantEnd("second")}, {0, line({{"type", "error"}, {"error", "e1"}})},
                 {0, line({{"type", "error"}, {"data", {{"message", "e2"}}}})}, {0, "not json"},
                 {0, fakes::AgentEnd()}},
       .want = {"send m1 ^in1: second\n\n⚠️ e2"}},
      {.name = "only an error; a failed model call counts as one",
       .caps = deferCaps(),
       .steps = {{0, fakes::MessageEnd("error", "")}, {0, fakes::AgentEnd()}},
       .want = {"send m1: ⚠️ ⚠ 模型调用失败（无具体错误信息）"}},
      {.name = "non-assistant messages do not count",
       .caps = deferCaps(),
       .steps = {{0, line({{"type", "message_end"},
                           {"message", {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "q"}}}}}}})},
                 {0, fakes::AgentEnd()}},
       .want = {"send m1: ⚠️ 未返回文本内容"}},
      {.name = "a long digest is sent in pieces at character boundaries",
       .caps = deferCaps(10),
       .steps = {{0, fakes::AssistantEnd("一二三四五")}, {0, fakes::AgentEnd()}},
       .want = {"send m1: 一二三", "send m2: 四五"}},
      {.name = "stream closed without text: no digest",
       .caps = deferCaps(),
       .steps = {{0, fakes::ToolStart("a")}},
       .want = {},
       .wantErr = "bridge: agent event stream closed before agent_end",
       .closeQueue = true},
      {.name = "stream closed with text: the digest is still sent",
       .caps = deferCaps(),
       .steps = {{0, fakes::AssistantEnd("so far")}},
       .want = {"send m1: so far"},
       .wantErr = "bridge: agent event stream closed before agent_end",
       .closeQueue = true},
  };
  for (const auto& c : cases) runCase(c);
}

TEST(BridgeDeferredTest, TypingHeartbeatEveryFiveSeconds) {
  auto tr = std::make_shared<fakes::RecordingTransport>(deferCaps());
  auto clock = std::make_shared<fakes::FakeClock>();
  Bridge b(tr, "chat", clock);
  auto q = std::make_shared<hostclient::EventQueue>(4);
  base::Error err;
  std::thread run([&] { err = b.Run(base::Background(), q); });

  auto typing = [&](int n) {
    return tr->WaitFor([n](const std::vector<fakes::Call>& calls) {
      int t = 0;
      for (const auto& c : calls) t += c.Op == "typing";
      return t >= n;
    });
  };
  ASSERT_TRUE(typing(1));
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(4900ms);
  EXPECT_EQ(tr->Count("typing"), 1);
  clock->Advance(100ms);
  ASSERT_TRUE(typing(2));
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(tr->Count("typing"), 2);

  q->TryPut(fakes::EventFromLine(fakes::AgentEnd()));
  run.join();
  EXPECT_FALSE(err);
  EXPECT_EQ(tr->Count("typing"), 2);  // stopped with the turn
  EXPECT_EQ(tr->SentTexts(), std::vector<std::string>{"⚠️ 未返回文本内容"});
}

TEST(BridgeDeferredTest, ContextEndSendsTheDigestAndReturnsItsError) {
  auto tr = std::make_shared<fakes::RecordingTransport>(deferCaps());
  Bridge b(tr, "chat", std::make_shared<fakes::FakeClock>());
  auto q = std::make_shared<hostclient::EventQueue>(4);
  q->TryPut(fakes::EventFromLine(fakes::AssistantEnd("half")));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Subscription sub = q->Subscribe([&, c = cancel] {
    if (q->size() == 0) c();
  });
  base::Error err = b.Run(ctx, q);
  EXPECT_TRUE(err.Is(base::Canceled())) << err.message();
  EXPECT_EQ(tr->SentTexts(), std::vector<std::string>{"half"});
}

// ---- host requests and path changes ------------------------------------------------

TEST(BridgeHostRequestTest, SendAttachmentAnswers) {
  struct HCase {
    std::string name;
    base::Json params;
    std::string method = "send_attachment";
    std::string failWith;        // SendAttachment's error text
    std::vector<std::string> calls;  // transport calls
    std::string response;        // encoded Data of the host_response
  };
  const HCase cases[] = {
      {"image, kind in any case", {{"kind", "Image"}, {"path", "/p.png"}, {"caption", "cap"}}, "send_attachment", "",
       {"attach image /p.png: cap"}, R"({"data":{"messageId":"m1"},"success":true})"},
      {"bad kind", {{"kind", "video"}, {"path", "/v.mp4"}}, "send_attachment", "", {},
       R"({"error":"kind must be image|file, got \"video\"","errorCode":"bad_kind","success":false})"},
      {"missing path", {{"kind", "file"}}, "send_attachment", "", {},
       R"({"error":"params.path is required","errorCode":"bad_path","success":false})"},
      {"unknown method", {}, "open_url", "", {},
       R"({"error":"unknown host_request method \"open_url\"","errorCode":"unknown_method","success":false})"},
      {"quota", {{"kind", "file"}, {"path", "/f"}}, "send_attachment", "daily quota exceeded",
       {"attach file /f:  (failed)"},
       R"({"error":"daily quota exceeded","errorCode":"quota_exhausted","success":false})"},
      {"unsupported", {{"kind", "file"}, {"path", "/f"}}, "send_attachment", "files not supported here",
       {"attach file /f:  (failed)"},
       R"({"error":"files not supported here","errorCode":"unsupported_transport","success":false})"},
      {"other failure", {{"kind", "file"}, {"path", "/f"}}, "send_attachment", "timeout",
       {"attach file /f:  (failed)"}, R"({"error":"timeout","errorCode":"transport_error","success":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tr = std::make_shared<fakes::RecordingTransport>(chunkCaps());
    if (!c.failWith.empty()) {
      tr->SetFailer([&](const fakes::Call& call) {
        return call.Op == "attach" ? base::Error::New(c.failWith) : base::Error();
      });
    }
    Bridge b(tr, "chat");
    std::vector<hostclient::Command> answers;
    b.SetHostResponder([&](const base::Ctx&, hostclient::Command cmd) {
      answers.push_back(std::move(cmd));
      return base::Error();
    });
    auto q = std::make_shared<hostclient::EventQueue>(8);
    q->TryPut(fakes::EventFromLine(
        line({{"type", "host_request"}, {"id", "req-1"}, {"method", c.method}, {"params", c.params}})));
    q->TryPut(fakes::EventFromLine(line({{"type", "host_request"}, {"method", c.method}})));  // no id: ignored
    q->TryPut(fakes::EventFromLine(fakes::AgentEnd()));
    EXPECT_FALSE(b.Run(base::Background(), q));  // host requests never fail the turn
    EXPECT_THAT(tr->Strings(), ElementsAreArray(c.calls));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].ID, "req-1");
    EXPECT_EQ(answers[0].Type, "host_response");
    EXPECT_EQ(base::EncodeJSON(answers[0].Data), c.response);
  }
}

TEST(BridgeHostRequestTest, AnAttachmentCountsAsOutputAndPathChangesAreReported) {
  for (bool deferred : {false, true}) {
    auto tr = std::make_shared<fakes::RecordingTransport>(deferred ? deferCaps() : chunkCaps());
    Bridge b(tr, "chat", std::make_shared<fakes::FakeClock>());
    b.SetHostResponder([](const base::Ctx&, hostclient::Command) { return base::Error::New("ignored"); });
    std::vector<std::string> paths;
    b.SetPathChangeHandler([&](const std::string& p) { paths.push_back(p); });
    auto q = std::make_shared<hostclient::EventQueue>(8);
    for (const auto& l : {line({{"type", "session_path_changed"}, {"to", "/s/2.jsonl"}}),
                          line({{"type", "session_path_changed"}, {"to", ""}}),
                          line({{"type", "error"}, {"error", "hidden"}}),
                          line({{"type", "host_request"},
                                {"id", "r"},
                                {"method", "send_attachment"},
                                {"params", {{"kind", "file"}, {"path", "/f"}}}}),
                          fakes::AgentEnd()}) {
      q->TryPut(fakes::EventFromLine(l));
    }
    EXPECT_FALSE(b.Run(base::Background(), q));
    EXPECT_EQ(paths, std::vector<std::string>{"/s/2.jsonl"});
    if (deferred) {
      EXPECT_EQ(tr->SentTexts(), std::vector<std::string>{"⚠️ hidden"});
    } else {
      EXPECT_THAT(tr->SentTexts(), IsEmpty());  // the error came before output: never shown
    }
  }
}

}  // namespace
}  // namespace parleyd::bridge
