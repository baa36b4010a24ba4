// The stop button of a streamed answer: carried while the answer grows, gone
// after its final edit, and removed (keeping the shown text) when the turn is
// cancelled mid-answer.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parleyd/bridge/bridge.h"
#include "testing/recording_transport/recording_transport.h"

namespace parleyd::bridge {
namespace {

using ::testing::ElementsAreArray;
using namespace std::chrono_literals;
namespace fakes = parleyd::fakes;

const transport::Button kStop{"停止", "/stop t1"};

transport::Capabilities buttonCaps(int64_t max = 0) {
  return {.SupportsMessageEdit = true, .SupportsButtons = true, .SupportsReactions = true, .MaxMessageLength = max};
}

TEST(BridgeStopButtonTest, CarriedWhileStreamingAndRemovedByTheFinalEdit) {
  struct Case {
    std::string name;
    transport::Capabilities caps;
    std::vector<std::string> lines;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"one message: the flush edit drops the button even when the text is already shown",
       buttonCaps(),
       {fakes::TextDelta("Hello"), fakes::AgentEnd()},
       {"react+ in1: 👀", "send m1 stream: Hello [停止=/stop t1]", "edit m1 stream: Hello", "end m1",
        "react- in1: 👀", "react+ in1: ✅"}},
      {"a tool call ends the first message; the next one carries the button again",
       buttonCaps(),
       {fakes::TextDelta("A"), fakes::ToolStart("bash"), fakes::TextDelta("B"), fakes::AgentEnd()},
       {"react+ in1: 👀", "send m1 stream: A [停止=/stop t1]", "edit m1 stream: A", "end m1",
        "send m2: 调用工具：`bash`", "send m3 stream: B [停止=/stop t1]", "edit m3 stream: B", "end m3",
        "react- in1: 👀", "react+ in1: ✅"}},
      {"a text over the limit: the full part is final, the rest carries the button",
       buttonCaps(4),
       {fakes::TextDelta("abcdef"), fakes::AgentEnd()},
       {"react+ in1: 👀", "send m1 stream: abcd", "send m2 stream: ef [停止=/stop t1]", "edit m2 stream: ef",
        "end m2", "react- in1: 👀", "react+ in1: ✅"}},
      {"no buttons without edits",
       {.SupportsButtons = true, .SupportsReactions = true},
       {fakes::TextDelta("Hello"), fakes::AgentEnd()},
       {"react+ in1: 👀", "send m1: Hello", "react- in1: 👀", "react+ in1: ✅"}},
      {"no buttons where the platform has none",
       {.SupportsMessageEdit = true, .SupportsReactions = true},
       {fakes::TextDelta("Hello"), fakes::AgentEnd()},
       {"react+ in1: 👀", "send m1 stream: Hello", "end m1", "react- in1: 👀", "react+ in1: ✅"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tr = std::make_shared<fakes::ReactingTransport>(c.caps);
    Bridge b(tr, "chat", std::make_shared<fakes::FakeClock>());
    b.SetInboundRef("in1");
    b.SetStopButton(kStop);
    auto q = std::make_shared<hostclient::EventQueue>(64);
    for (const auto& l : c.lines) ASSERT_TRUE(q->TryPut(fakes::EventFromLine(l)));
    EXPECT_FALSE(b.Run(base::Background(), q));
    EXPECT_THAT(tr->Strings(false), ElementsAreArray(c.want));
  }
}

TEST(BridgeStopButtonTest, CancelledMidAnswerKeepsTheShownTextWithoutTheButton) {
  auto tr = std::make_shared<fakes::ReactingTransport>(buttonCaps());
  auto clock = std::make_shared<fakes::FakeClock>();
  Bridge b(tr, "chat", clock);
  b.SetInboundRef("in1");
  b.SetStopButton(kStop);
  auto q = std::make_shared<hostclient::EventQueue>(64);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error err;
  std::thread run([&, ctx = ctx] { err = b.Run(ctx, q); });
  ASSERT_TRUE(q->TryPut(fakes::EventFromLine(fakes::TextDelta("shown"))));
  ASSERT_TRUE(tr->WaitForSends(1));
  // Within the edit interval: buffered, never shown.
  ASSERT_TRUE(q->TryPut(fakes::EventFromLine(fakes::TextDelta(" unseen"))));
  ASSERT_TRUE(fakes::Eventually([&] { return q->size() == 0; }));
  cancel();
  run.join();
  EXPECT_TRUE(err.Is(base::Canceled())) << err.message();
  EXPECT_THAT(tr->Strings(false),
              ElementsAreArray({"react+ in1: 👀", "send m1 stream: shown [停止=/stop t1]", "edit m1 stream: shown",
                                "end m1", "react- in1: 👀", "react+ in1: ❌"}));
}

// A platform whose sends wait for Release. Like an HTTP call, a send whose
// context ends first fails, though the platform may have made the message.
class SlowSendTransport : public fakes::ReactingTransport {
 public:
  using ReactingTransport::ReactingTransport;
  base::Result<std::string> SendMessage(const base::Ctx& ctx, const std::string& chat_id,
                                        const transport::OutboundMessage& msg) override {
    base::Subscription wake = ctx->OnCancel([this] {
      std::lock_guard<std::mutex> l(slowMu_);
      slowCv_.notify_all();
    });
    {
      std::unique_lock<std::mutex> l(slowMu_);
      entered_ = true;
      slowCv_.notify_all();
      slowCv_.wait(l, [&] { return released_ || ctx->Done(); });
      if (!released_) return ctx->Err();
    }
    return ReactingTransport::SendMessage(ctx, chat_id, msg);
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> l(slowMu_);
    slowCv_.wait(l, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(slowMu_);
    released_ = true;
    slowCv_.notify_all();
  }

 private:
  std::mutex slowMu_;
  std::condition_variable slowCv_;
  bool entered_ = false, released_ = false;
};

// The stop comes while the send that creates the answer's message is on its
// way: the send completes, and the button is taken off the message it made.
TEST(BridgeStopButtonTest, CancelledDuringTheFirstSendStillRemovesTheButton) {
  auto tr = std::make_shared<SlowSendTransport>(buttonCaps());
  Bridge b(tr, "chat", std::make_shared<fakes::FakeClock>());
  b.SetInboundRef("in1");
  b.SetStopButton(kStop);
  auto q = std::make_shared<hostclient::EventQueue>(64);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error err;
  std::thread run([&, ctx = ctx] { err = b.Run(ctx, q); });
  ASSERT_TRUE(q->TryPut(fakes::EventFromLine(fakes::TextDelta("shown"))));
  tr->WaitEntered();
  cancel();
  tr->Release();
  run.join();
  EXPECT_TRUE(err.Is(base::Canceled())) << err.message();
  EXPECT_THAT(tr->Strings(false),
              ElementsAreArray({"react+ in1: 👀", "send m1 stream: shown [停止=/stop t1]", "edit m1 stream: shown",
                                "end m1", "react- in1: 👀", "react+ in1: ❌"}));
}

}  // namespace
}  // namespace parleyd::bridge
