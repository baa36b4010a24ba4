// End-to-end tests of `parleyd host` with the Telegram channel: the real
// program against the local fake Bot API, with the fake agent as the coding
// agent (skipped while the fake agent is not built).
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/host_harness/host_process.h"
#include "testing/fake_telegram/fake_telegram.h"

namespace parleyd::host {
namespace {

using parleyd::hosttest::HostProcess;
using ::testing::HasSubstr;

const std::string kFakeAgent = std::string(PARLEY_BIN_DIR) + "/fake-agent";

class HostTelegramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kFakeAgent)) GTEST_SKIP() << "fake-agent not built";
    ASSERT_FALSE(tg_.Start());
    tg_.SetLongPollCap(std::chrono::milliseconds(200));
  }

  // Starts the program and sends init for the fake Bot API; waits for online.
  void StartHost(const std::string& script_json = "{}") {
    ASSERT_TRUE(p_.Start(std::string(PARLEY_BIN_DIR) + "/parleyd", {{"FAKE_AGENT_SCRIPT_JSON", script_json}}));
    ASSERT_TRUE(p_.Send(p_.Init(TelegramMember(tg_.token(), R"(,"allowAll":true)") + R"(,"codingAgent":{"bin":)" +
                                base::Json(kFakeAgent).dump() + "}")));
    ASSERT_FALSE(p_.WaitEvent("log:info:parleyd host ready").is_null());
  }
  std::string TelegramMember(const std::string& token, const std::string& extra) {
    return R"("telegram":{"botToken":)" + base::Json(token).dump() + R"(,"baseUrl":)" +
           base::Json(tg_.base_url()).dump() + extra + "}";
  }

  fake_telegram::FakeTelegram tg_;
  HostProcess p_;
};

TEST_F(HostTelegramTest, TurnReportsTheSessionAsStatePatch) {
  std::string session = "/tmp/parleyd-e2e-session-" + std::to_string(::getpid()) + ".jsonl";
  StartHost(R"({"sessionFile":)" + base::Json(session).dump() +
            R"(,"on":{"prompt":[{"op":"respond","success":true},{"op":"text","delta":"pong"},{"op":"agentEnd"}]}})");
  // The host's own start-up events, without the transport's log lines.
  std::vector<std::string> labels;
  for (const auto& l : p_.Labels()) {
    if (l.rfind("log:", 0) != 0 || l.find("telegram") == std::string::npos) labels.push_back(l);
  }
  labels.resize(5);
  EXPECT_EQ(labels, (std::vector<std::string>{"log:info:coding-agent binary configured by parent",
                                                   "status:connecting", "ready:telegram", "status:online",
                                                   "log:info:parleyd host ready"}));
  ASSERT_TRUE(tg_.WaitForPollWaiting());
  tg_.PushUpdate({{"message",
                   {{"message_id", 7},
                    {"from", {{"id", 42}, {"is_bot", false}, {"username", "u"}}},
                    {"chat", {{"id", 42}, {"type", "private"}}},
                    {"text", "ping"}}}});
  base::Json patch = p_.WaitEvent("state_patch");
  ASSERT_FALSE(patch.is_null()) << ::testing::PrintToString(p_.RawLines()) << p_.Stderr();
  EXPECT_EQ(patch["userId"], "42");
  EXPECT_EQ(patch["chatId"], "42");
  EXPECT_EQ(patch["sessionPath"], session);
  // The agent's answer reaches the chat.
  ASSERT_TRUE(tg_.WaitForCalls("sendMessage", 1));
  EXPECT_THAT(tg_.Calls("sendMessage")[0].params.dump(), HasSubstr("pong"));
  // The working directory of the day and the session directory were used.
  EXPECT_TRUE(std::filesystem::exists(p_.Cwd() + "/.orlix/sessions") ||
              !std::filesystem::is_empty(p_.Cwd()));

  ASSERT_TRUE(p_.Send(R"({"type":"shutdown"})"));
  EXPECT_EQ(p_.Wait().code, 0);
  EXPECT_EQ(p_.WaitEvent("log:info:shutting down")["fields"]["reason"], "shutdown frame");
  EXPECT_EQ(p_.WaitEvent("state_patch", 2, std::chrono::seconds(0)), base::Json()) << "one state patch per stored session";
  std::filesystem::remove(session);
}

TEST_F(HostTelegramTest, ConfigUpdateRebuildsThenARejectedTokenEndsTheRuntime) {
  StartHost();
  ASSERT_TRUE(tg_.WaitForPollWaiting());
  // Same bot, new allowlist: the old transport stops, the new one polls.
  ASSERT_TRUE(p_.Send(R"({"type":"config_update",)" + TelegramMember(tg_.token(), R"(,"allowedUserIds":[42])") + "}"));
  ASSERT_FALSE(p_.WaitEvent("log:info:transport (re)started").is_null());
  EXPECT_EQ(p_.WaitEvent("status:online", 2)["transport"], "online");
  EXPECT_TRUE(p_.WaitEvent("log:warn:previous transport did not stop in 2s", 1, std::chrono::seconds(0)).is_null());

  // A token the Bot API rejects: the transport fails for good.
  ASSERT_TRUE(p_.Send(R"({"type":"config_update",)" + TelegramMember("999:wrong", "") + "}"));
  auto st = p_.Wait();
  EXPECT_EQ(st.code, 1);
  base::Json err = p_.WaitEvent("status:error");
  EXPECT_THAT(err.value("lastError", ""), HasSubstr("401"));
  EXPECT_THAT(err.value("lastError", ""), ::testing::Not(HasSubstr("999:wrong")));  // no token in texts
  EXPECT_EQ(p_.WaitEvent("log:info:shutting down")["fields"]["reason"], "transport stopped");
  for (const auto& line : p_.RawLines()) EXPECT_THAT(line, ::testing::Not(HasSubstr(tg_.token())));
}

// The user writes again while the chat server is slow to take the answer.
// The agent has already ended its turn and answers the new message in a turn
// of its own: both answers reach the chat.
TEST_F(HostTelegramTest, MessageSentWhileTheChatServerIsSlowIsAnswered) {
  const std::string record = "/tmp/parleyd-e2e-record-" + std::to_string(::getpid()) + ".jsonl";
  std::filesystem::remove(record);
  StartHost(R"({"record":)" + base::Json(record).dump() + R"(,"on":{)" +
            R"("prompt":[{"op":"respond","success":true},{"op":"text","delta":"A"},{"op":"messageEnd"},{"op":"agentEnd"}],)" +
            R"("steer":[{"op":"respond","success":true},{"op":"text","delta":"B"},{"op":"agentEnd"}]}})");
  ASSERT_TRUE(tg_.WaitForPollWaiting());
  tg_.HoldSends();
  auto update = [](int id, const std::string& text) {
    return base::Json{{"message",
                       {{"message_id", id},
                        {"from", {{"id", 42}, {"is_bot", false}, {"username", "u"}}},
                        {"chat", {{"id", 42}, {"type", "private"}}},
                        {"text", text}}}};
  };
  tg_.PushUpdate(update(7, "first"));
  ASSERT_TRUE(tg_.WaitForHeldSends(1));  // "A" hangs on the slow server
  tg_.PushUpdate(update(8, "second"));
  // The agent reads the steered message after it has ended its turn.
  bool steered = false;
  for (int i = 0; i < 2000 && !steered; i++) {
    std::ifstream f(record);
    std::stringstream ss;
    ss << f.rdbuf();
    steered = ss.str().find("streamingBehavior") != std::string::npos;
    if (!steered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(steered) << p_.Stderr();
  tg_.ResumeSends();
  ASSERT_TRUE(tg_.WaitForCalls("sendMessage", 2)) << ::testing::PrintToString(p_.RawLines());
  auto sends = tg_.Calls("sendMessage");
  EXPECT_EQ(sends[0].params["text"], "A");
  EXPECT_EQ(sends[1].params["text"], "B");
  // Each message ends with the done reaction, which Telegram shows as 👍.
  auto reactionsSet = [&] {
    std::vector<std::string> out;
    for (const auto& c : tg_.Calls("setMessageReaction")) {
      if (!c.params["reaction"].empty()) {
        out.push_back(c.params["message_id"].dump() + " " + c.params["reaction"][0]["emoji"].get<std::string>());
      }
    }
    return out;
  };
  // Each status change may first clear the previous reaction: wait for the
  // fourth reaction that is set, however many calls that takes.
  std::vector<std::string> reactions = reactionsSet();
  for (size_t n = tg_.Calls("setMessageReaction").size() + 1; reactions.size() < 4 && n <= 12; n++) {
    if (!tg_.WaitForCalls("setMessageReaction", n)) break;
    reactions = reactionsSet();
  }
  EXPECT_THAT(reactions, ::testing::ElementsAre("7 👀", "7 👍", "8 👀", "8 👍"));
  ASSERT_TRUE(p_.Send(R"({"type":"shutdown"})"));
  EXPECT_EQ(p_.Wait().code, 0);
  std::filesystem::remove(record);
}

// The command menu, /stop and the stop button, as a Telegram user sees them.
TEST_F(HostTelegramTest, StopByCommandAndByButtonEndsTheTurn) {
  StartHost(R"({"on":{"prompt":[{"op":"respond","success":true},{"op":"text","delta":"partial"},)"
            R"({"op":"waitFor","command":"abort"},{"op":"messageEnd"},{"op":"agentEnd"}]}})");
  ASSERT_TRUE(tg_.WaitForPollWaiting());  // polling begins once the menu call was answered
  std::vector<std::string> menu;
  for (const auto& c : tg_.commands()) menu.push_back(c["command"]);
  EXPECT_EQ(menu, (std::vector<std::string>{"new", "whoami", "help", "stop"}));

  // Waits for the first call of method after the first `after` ones for which pred holds.
  auto waitCall = [&](const std::string& method, size_t after,
                      const std::function<bool(const fake_telegram::Call&)>& pred) -> std::optional<fake_telegram::Call> {
    for (size_t n = after + 1;; n++) {
      if (!tg_.WaitForCalls(method, n)) return std::nullopt;
      auto calls = tg_.Calls(method);
      if (pred(calls[n - 1])) return calls[n - 1];
    }
  };
  auto text = [](const std::string& t) {
    return [t](const fake_telegram::Call& c) { return c.params.value("text", "") == t; };
  };
  auto say = [&](int id, const std::string& t) {
    tg_.PushUpdate({{"message",
                     {{"message_id", id},
                      {"from", {{"id", 42}, {"is_bot", false}, {"username", "u"}}},
                      {"chat", {{"id", 42}, {"type", "private"}}},
                      {"text", t}}}});
  };
  auto thumbsDownOn = [](int id) {
    return [id](const fake_telegram::Call& c) {
      return c.params.value("message_id", 0) == id && !c.params["reaction"].empty() &&
             c.params["reaction"][0].value("emoji", "") == "👎";
    };
  };
  // The streamed answer carries one stop button; returns its callback data.
  auto streamButton = [&](size_t after) -> std::string {
    auto sent = waitCall("sendMessage", after, text("partial"));
    if (!sent) return "";
    auto kb = sent->params["reply_markup"]["inline_keyboard"];
    EXPECT_EQ(kb.size(), 1u);
    EXPECT_EQ(kb[0].size(), 1u);
    EXPECT_EQ(kb[0][0]["text"], "停止");
    return kb[0][0].value("callback_data", "");
  };

  say(7, "long job");
  ASSERT_NE(streamButton(0), "");
  say(8, "/stop");
  ASSERT_TRUE(waitCall("sendMessage", 0, text("已停止"))) << p_.Stderr();
  EXPECT_TRUE(waitCall("setMessageReaction", 0, thumbsDownOn(7)));
  // The final edit keeps the text and removes the button.
  auto edit = waitCall("editMessageText", 0, text("partial"));
  ASSERT_TRUE(edit);
  EXPECT_FALSE(edit->params.contains("reply_markup")) << edit->params.dump();

  const size_t sends = tg_.Calls("sendMessage").size();
  say(9, "again");
  std::string data = streamButton(sends);
  ASSERT_NE(data, "");
  tg_.PushUpdate({{"callback_query",
                   {{"id", "cq1"},
                    {"from", {{"id", 42}, {"is_bot", false}, {"username", "u"}}},
                    {"message", {{"message_id", 600}, {"chat", {{"id", 42}, {"type", "private"}}}, {"date", 1}}},
                    {"data", data}}}});
  ASSERT_TRUE(waitCall("sendMessage", sends, text("已停止"))) << p_.Stderr();
  EXPECT_TRUE(waitCall("answerCallbackQuery", 0, [](const fake_telegram::Call& c) {
    return c.params.value("callback_query_id", "") == "cq1";
  }));
  EXPECT_TRUE(waitCall("setMessageReaction", 0, thumbsDownOn(9)));

  // Nothing runs any more: /stop says so.
  say(10, "/stop");
  EXPECT_TRUE(waitCall("sendMessage", sends, text("当前没有进行中的任务")));
}

// The chat server fails the answer of a turn (connection reset, a 502 page,
// an API 500). The answer still reaches the chat (the bridge sends the text
// again at its next flush) or the failure is reported in the chat; the answer
// is never applied twice, and the next message is answered once.
TEST_F(HostTelegramTest, ChatServerFailingMidTurnIsReportedAndNothingIsSentTwice) {
  // A message that comes while the failed answer is being retried is steered
  // into the agent after its turn ended; the agent answers it in a new turn.
  const std::string answer =
      R"([{"op":"respond","success":true},{"op":"text","delta":"answer $MESSAGE"},{"op":"messageEnd"},{"op":"agentEnd"}])";
  StartHost(R"({"on":{"prompt":)" + answer + R"(,"steer":)" + answer + "}}");
  ASSERT_TRUE(tg_.WaitForPollWaiting());
  struct Case {
    std::string name;
    fake_telegram::Failure failure;
  };
  std::vector<Case> cases = {{"api 500", {.error_code = 500, .description = "Internal Server Error"}},
                             {"reset", {.reset = true}},
                             {"502 page", {.http_status = 502, .raw_body = "<html>Bad Gateway</html>"}}};
  int id = 100, errors = 0;
  auto sends_with = [&](const std::string& part) {
    int n = 0;
    for (const auto& c : tg_.Calls("sendMessage")) n += c.params.value("text", "").find(part) != std::string::npos;
    return n;
  };
  // Waits until pred holds; each new sendMessage wakes the wait.
  auto await = [&](const std::function<bool()>& pred) {
    for (size_t n = tg_.Calls("sendMessage").size(); !pred() && n < 64; n++) {
      if (!tg_.WaitForCalls("sendMessage", n + 1, std::chrono::seconds(20))) break;
    }
    return pred();
  };
  auto calls = [&] {
    std::string out;
    for (const auto& c : tg_.Calls()) {
      if (c.method != "getUpdates") out += c.method + " " + c.params.dump() + "\n";
    }
    for (const auto& l : p_.RawLines()) {
      if (l.find("\"log\"") != std::string::npos) out += l.substr(0, 400) + "\n";
    }
    return out + p_.Stderr();
  };
  auto say = [&](const std::string& text) {
    tg_.PushUpdate({{"message",
                     {{"message_id", ++id},
                      {"from", {{"id", 42}, {"is_bot", false}, {"username", "u"}}},
                      {"chat", {{"id", 42}, {"type", "private"}}},
                      {"text", text}}}});
  };
  // The status reaction a message ends with (👍 or 👎); "" when none came.
  auto finalReaction = [&](int message_id) -> std::string {
    for (size_t n = 1; n < 256; n++) {
      if (!tg_.WaitForCalls("setMessageReaction", n, std::chrono::seconds(20))) return "";
      const auto c = tg_.Calls("setMessageReaction")[n - 1];
      if (c.params.value("message_id", 0) != message_id || c.params["reaction"].empty()) continue;
      const std::string emoji = c.params["reaction"][0].value("emoji", "");
      if (emoji == "👍" || emoji == "👎") return emoji;
    }
    return "";
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    const std::string lost = "answer lost " + c.name, next = "answer next " + c.name;
    c.failure.method = "sendMessage";
    c.failure.when = [lost](const fake_telegram::Call& call) {
      return call.params.value("text", "").find(lost) != std::string::npos;
    };
    tg_.Fail(c.failure);  // once: the first send of the answer fails
    say(lost.substr(7));
    const std::string end = finalReaction(id);
    ASSERT_NE(end, "") << calls();
    if (end == "👎") {  // the failure is reported after the reaction
      ASSERT_TRUE(await([&] { return sends_with("error") > errors; })) << calls();
      ++errors;
    }
    const int applied = sends_with(lost) - 1;  // the failed send is recorded too
    EXPECT_LE(applied, 1) << calls();
    EXPECT_TRUE(applied == 1 || end == "👎") << calls();
    for (const auto& call : tg_.Calls("sendMessage")) {
      const std::string text = call.params.value("text", "");
      EXPECT_EQ(text.find(tg_.token()), std::string::npos) << text;
    }

    say(next.substr(7));
    EXPECT_EQ(finalReaction(id), "👍") << calls();
    EXPECT_EQ(sends_with(next), 1) << calls();
    EXPECT_EQ(sends_with(lost), applied + 1) << calls();
    EXPECT_EQ(sends_with("error"), errors) << calls();
  }
  ASSERT_TRUE(p_.Send(R"({"type":"shutdown"})"));
  EXPECT_EQ(p_.Wait().code, 0);
}

TEST_F(HostTelegramTest, EndOfInputStopsTheTransport) {
  StartHost();
  ASSERT_TRUE(tg_.WaitForPollWaiting());
  p_.CloseStdin();
  EXPECT_EQ(p_.Wait().code, 0);
  EXPECT_EQ(p_.WaitEvent("log:info:shutting down")["fields"]["reason"], "stdin closed");
}

}  // namespace
}  // namespace parleyd::host
