// An agent's permission request in the chat: the question with its options
// (buttons where the platform has them), answered by OfferReply, by the end of
// the turn or by the time-out, each answer written back to the agent once.
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parleyd/bridge/bridge.h"
#include "testing/recording_transport/recording_transport.h"

namespace parleyd::bridge {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace std::chrono_literals;
namespace fakes = parleyd::fakes;

const std::string kRequest =
    R"({"type":"host_request","id":"perm-1","method":"request_permission","params":{"title":"Delete build/",)"
    R"("options":[{"optionId":"yes","name":"Allow","kind":"allow_once"},{"optionId":"no","name":"Reject","kind":"reject_once"}]}})";
const std::string kQuestion = "智能体请求权限：Delete build/\n1. Allow\n2. Reject\n";

// The answers written to the agent, as "<id> <optionId>" or "<id> cancelled".
class answers {
 public:
  HostResponder responder() {
    return [this](const base::Ctx&, hostclient::Command c) {
      std::lock_guard<std::mutex> lock(mu_);
      std::string what = "cancelled";
      if (c.Data.value("success", false)) what = c.Data["data"].value("optionId", "?");
      got_.push_back(c.ID + " " + what);
      return base::Error();
    };
  }
  std::vector<std::string> got() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> got_;
};

struct running {
  std::shared_ptr<fakes::RecordingTransport> tr;
  std::unique_ptr<Bridge> b;
  std::shared_ptr<hostclient::EventQueue> q = std::make_shared<hostclient::EventQueue>(64);
  answers a;
  base::Error result;
  std::thread t;
  base::Ctx ctx;
  base::CancelFunc cancel;

  explicit running(transport::Capabilities caps, std::chrono::milliseconds timeout = 10min) {
    tr = std::make_shared<fakes::RecordingTransport>(caps);
    b = std::make_unique<Bridge>(tr, "chat");
    b->SetHostResponder(a.responder());
    b->SetPermissionToken("t9");
    b->SetPermissionTimeout(timeout);
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    t = std::thread([this] { result = b->Run(ctx, q); });
  }
  ~running() {
    cancel();
    if (t.joinable()) t.join();
  }
  void put(const std::string& line) { ASSERT_TRUE(q->TryPut(fakes::EventFromLine(line))); }
  void finish() {
    put(fakes::AgentEnd());
    t.join();
  }
};

TEST(BridgePermissionTest, TheQuestionListsTheOptionsAndTakesANumberOrAButton) {
  struct Case {
    std::string name;
    transport::Capabilities caps;
    std::vector<std::string> replies;  // offered in turn; the last one answers
    std::string answer;
    std::vector<std::string> want;
  };
  const std::string buttons = " [Allow=/permit t9.perm-1 1][Reject=/permit t9.perm-1 2]";
  const Case cases[] = {
      {"number on a platform with buttons and edits",
       {.SupportsMessageEdit = true, .SupportsButtons = true},
       {"3", "yes", "2"},
       "perm-1 no",
       {"send m1: " + kQuestion + "回复序号选择（或点按钮），发送 /stop 取消。" + buttons,
        "edit m1: " + kQuestion + "回复序号选择（或点按钮），发送 /stop 取消。\n\n已选择：Reject"}},
      {"button press; an older request's button is not taken",
       {.SupportsMessageEdit = true, .SupportsButtons = true},
       {"/permit t8.perm-1 1", "/permit t9.perm-1 1"},
       "perm-1 yes",
       {"send m1: " + kQuestion + "回复序号选择（或点按钮），发送 /stop 取消。" + buttons,
        "edit m1: " + kQuestion + "回复序号选择（或点按钮），发送 /stop 取消。\n\n已选择：Allow"}},
      {"a platform without buttons or edits: a numbered list only",
       {},
       {" 1 "},
       "perm-1 yes",
       {"send m1: " + kQuestion + "回复序号选择，发送 /stop 取消。"}},
      {"deferred: asked at once, the digest follows",
       {.DeferUntilTurnEnd = true},
       {"1"},
       "perm-1 yes",
       {"send m1: " + kQuestion + "回复序号选择，发送 /stop 取消。", "send m2: ⚠️ 未返回文本内容"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    running r(c.caps);
    EXPECT_FALSE(r.b->OfferReply("1"));  // nothing asked yet
    r.put(kRequest);
    ASSERT_TRUE(r.tr->WaitForSends(1));
    for (size_t i = 0; i < c.replies.size(); i++) {
      EXPECT_EQ(r.b->OfferReply(c.replies[i]), i + 1 == c.replies.size()) << c.replies[i];
    }
    EXPECT_TRUE(fakes::Eventually([&] { return !r.a.got().empty(); }));
    EXPECT_FALSE(r.b->OfferReply("1"));  // answered
    r.finish();
    EXPECT_FALSE(r.result);
    EXPECT_THAT(r.a.got(), ElementsAre(c.answer));
    EXPECT_THAT(r.tr->Strings(false), ElementsAreArray(c.want));
  }
}

TEST(BridgePermissionTest, EndOfTurnOrTimeOutAnswersCancelled) {
  const transport::Capabilities caps{.SupportsMessageEdit = true};
  {
    running r(caps, 50ms);
    r.put(kRequest);
    EXPECT_TRUE(fakes::Eventually([&] { return !r.a.got().empty(); }));
    EXPECT_THAT(r.a.got(), ElementsAre("perm-1 cancelled"));
    EXPECT_TRUE(r.tr->WaitFor([](const std::vector<fakes::Call>& calls) {
      return !calls.empty() && calls.back().Op == "edit" && calls.back().Text.find("已超时，已取消。") != std::string::npos;
    }));
    r.finish();
  }
  {
    running r(caps);
    r.put(kRequest);
    ASSERT_TRUE(r.tr->WaitForSends(1));
    r.cancel();  // /stop
    r.t.join();
    EXPECT_TRUE(r.result.Is(base::Canceled()));
    EXPECT_THAT(r.a.got(), ElementsAre("perm-1 cancelled"));
    EXPECT_THAT(r.tr->Strings(false).back(), ::testing::EndsWith("\n\n已取消。"));
  }
  {
    // A second question while one is open is refused at once.
    running r(caps);
    r.put(kRequest);
    std::string second = kRequest;
    second.replace(second.find("perm-1"), 6, "perm-2");
    r.put(second);
    EXPECT_TRUE(fakes::Eventually([&] { return r.a.got().size() == 1; }));
    EXPECT_THAT(r.a.got(), ElementsAre("perm-2 cancelled"));
    EXPECT_TRUE(r.b->OfferReply("2"));
    r.finish();
    EXPECT_THAT(r.a.got(), ElementsAre("perm-2 cancelled", "perm-1 no"));
  }
}

}  // namespace
}  // namespace parleyd::bridge
