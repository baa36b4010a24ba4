#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parleyd/hostclient/local/local.h"
#include "parleyd/hostclient/messages.h"
#include "testing/agent_fixture/agent_fixture.h"

namespace parleyd::hostclient::local {
namespace {

using ::testing::ElementsAre;
using testing_support::AgentTest;

// The agent ends its turn before it reads a steered message and then answers
// that message in a turn of its own. The responses tell the two cases apart:
// each carries how many agent_end lines the agent wrote before it.
TEST_F(AgentTest, ResponsesCountTheAgentEndsBeforeThem) {
  base::Json script = {
      {"on",
       {{"prompt", base::Json::array({{{"op", "respond"}},
                                      {{"op", "text"}, {"delta", "A"}},
                                      {{"op", "agentEnd"}}})},
        {"steer", base::Json::array({{{"op", "respond"}},
                                     {{"op", "text"}, {"delta", "B"}},
                                     {{"op", "agentEnd"}}})}}}};
  HostSessionPtr s = open(options(script));
  ASSERT_TRUE(s);
  auto first = s->Send(base::Background(), PromptCommand("go"));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->AgentEndsBefore, 0u);
  ASSERT_THAT(types(takeUntil(*s->Events(), "agent_end")), ElementsAre("message_update", "agent_end"));

  auto late = s->Send(base::Background(), SteerCommand("more"));
  ASSERT_TRUE(late.ok()) << late.error().message();
  EXPECT_EQ(late->AgentEndsBefore, 1u);  // taken after the first turn's agent_end
  auto evs = takeUntil(*s->Events(), "agent_end");
  ASSERT_THAT(types(evs), ElementsAre("message_update", "agent_end"));
  EXPECT_EQ(DecodeEvent(evs[0]).Delta, "B");
  EXPECT_FALSE(s->Close());
}

}  // namespace
}  // namespace parleyd::hostclient::local
