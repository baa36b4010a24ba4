// The JSON-RPC lines, the update mapping, permission outcomes and the
// confinement of file paths, without an agent.
#include "parleyd/hostclient/acp/translate.h"

#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "parleyd/hostclient/acp/files.h"
#include "parleyd/hostclient/messages.h"

namespace parleyd::hostclient::acp {
namespace {

namespace fs = std::filesystem;
using base::Json;
using ::testing::ElementsAre;
using Kind = WireKind;

TEST(AcpWireTest, ClassifiesLines) {
  struct Case {
    std::string line;
    Kind kind;
    std::string method;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":3,"method":"fs/read_text_file","params":{"path":"/a"}})", Kind::kRequest, "fs/read_text_file"},
      {R"({"jsonrpc":"2.0","id":"x","method":"m"})", Kind::kRequest, "m"},
      {R"({"jsonrpc":"2.0","method":"session/update","params":{}})", Kind::kNotification, "session/update"},
      {R"({"jsonrpc":"2.0","id":1,"result":null})", Kind::kResponse, ""},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"boom"}})", Kind::kResponse, ""},
      {R"({"jsonrpc":"1.0","id":1,"result":{}})", Kind::kInvalid, ""},
      {R"({"id":1,"result":{}})", Kind::kInvalid, ""},
      {R"({"jsonrpc":"2.0","result":{}})", Kind::kInvalid, ""},
      {R"({"jsonrpc":"2.0","id":1.5,"result":{}})", Kind::kInvalid, ""},
      {R"({"jsonrpc":"2.0","id":1,"method":7})", Kind::kInvalid, ""},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":[1]})", Kind::kInvalid, ""},
      {R"({"jsonrpc":"2.0","id":1,"error":"boom"})", Kind::kInvalid, ""},
      {R"([{"jsonrpc":"2.0","id":1,"result":{}}])", Kind::kInvalid, ""},
      {"not json at all", Kind::kInvalid, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    WireMessage m = ClassifyLine(c.line);
    EXPECT_EQ(m.Kind, c.kind);
    EXPECT_EQ(m.Method, c.method);
  }
  WireMessage e = ClassifyLine(cases[4].line);
  EXPECT_TRUE(e.IsError);
  EXPECT_EQ(e.ErrorCode, -32603);
  EXPECT_EQ(e.ErrorMessage, "boom");
  EXPECT_EQ(EncodeRequest(2, "session/cancel", Json{{"sessionId", "s"}}),
            "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"session/cancel\",\"params\":{\"sessionId\":\"s\"}}\n");
  EXPECT_EQ(EncodeError(Json("r1"), kMethodNotFound, "no"),
            "{\"error\":{\"code\":-32601,\"message\":\"no\"},\"id\":\"r1\",\"jsonrpc\":\"2.0\"}\n");
}

std::vector<std::string> summary(const std::vector<AgentEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& ev : evs) {
    DecodedEvent d = DecodeEvent(ev);
    switch (d.Kind) {
      case EventKind::kTextDelta: out.push_back("text:" + d.Delta); break;
      case EventKind::kThinkingDelta: out.push_back("think:" + d.Delta); break;
      case EventKind::kToolStart: out.push_back("tool:" + d.ToolName); break;
      case EventKind::kToolEnd: out.push_back("tool_end"); break;
      case EventKind::kMessageEnd: out.push_back("end:" + d.End.StopReason + ":" + d.End.Text + ":" + d.End.ErrorMessage); break;
      case EventKind::kAgentEnd: out.push_back("agent_end"); break;
      default: out.push_back("other:" + ev.Type);
    }
  }
  return out;
}

TEST(AcpMapperTest, OneToolLinePerCallAndTheTurnsTextAtItsEnd) {
  UpdateMapper m;
  std::vector<AgentEvent> all;
  auto feed = [&](const char* json) {
    auto evs = m.Map(*base::ParseJSON(json));
    all.insert(all.end(), evs.begin(), evs.end());
  };
  feed(R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hm"}})");
  feed(R"({"sessionUpdate":"tool_call_update","toolCallId":"a","status":"in_progress"})");  // unknown, untitled
  feed(R"({"sessionUpdate":"tool_call_update","toolCallId":"a","title":"Edit x.cc"})");     // first title
  feed(R"j({"sessionUpdate":"tool_call_update","toolCallId":"a","title":"Edit x.cc (2)","status":"completed"})j");
  feed(R"({"sessionUpdate":"tool_call_update","toolCallId":"a","status":"failed"})");
  feed(R"({"sessionUpdate":"tool_call","toolCallId":"b","title":"","status":"pending"})");
  feed(R"({"sessionUpdate":"plan","entries":[{"content":"a","status":"pending","priority":"low"}]})");
  feed(R"({"sessionUpdate":"plan","entries":[{"content":"a","status":"pending","priority":"low"}]})");  // unchanged
  feed(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"x","mimeType":"image/png"}})");
  feed(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hel"}})");
  feed(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"lo"}})");
  feed(R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"me"}})");
  feed(R"({"sessionUpdate":"available_commands_update","availableCommands":[]})");
  feed(R"("not an object")");
  auto end = m.EndTurn("end_turn", "");
  all.insert(all.end(), end.begin(), end.end());
  EXPECT_THAT(summary(all), ElementsAre("think:hm", "tool:Edit x.cc", "tool_end", "tool:", "tool:计划：○ a", "tool_end",
                                        "text:Hel", "text:lo", "end:stop:Hello:", "agent_end"));
  // The next turn starts afresh.
  EXPECT_THAT(summary(m.EndTurn("cancelled", "")), ElementsAre("end:stop::", "agent_end"));
  EXPECT_THAT(summary(m.EndTurn("max_turn_requests", "")),
              ElementsAre("end:error::⚠ 本轮请求次数达到上限，已停止。", "agent_end"));
  EXPECT_THAT(summary(m.EndTurn("end_turn", "rate limited")), ElementsAre("end:error::rate limited", "agent_end"));
}

TEST(AcpPermissionTest, PolicyAndAnswers) {
  Json params = *base::ParseJSON(R"({"toolCall":{"toolCallId":"t","title":"rm -rf build"},"options":[
      {"optionId":"a1","name":"Always","kind":"allow_always"},{"optionId":"r1","name":"No","kind":"reject_once"},
      {"optionId":"a2","name":"Once","kind":"allow_once"},{"name":"no id","kind":"allow_once"}]})");
  auto options = PermissionOptions(params);
  ASSERT_EQ(options.size(), 3u);
  EXPECT_EQ(AutoChoice(Permission::kAllow, options), "a2");  // once before always
  EXPECT_EQ(AutoChoice(Permission::kReject, options), "r1");
  EXPECT_EQ(AutoChoice(Permission::kAsk, options), "");
  EXPECT_EQ(AutoChoice(Permission::kReject, {{"a", "A", "allow_once"}}), "");

  DecodedEvent d = DecodeEvent(PermissionRequestEvent("perm-7", params));
  ASSERT_EQ(d.Kind, EventKind::kHostRequest);
  EXPECT_EQ(d.Request.ID, "perm-7");
  EXPECT_EQ(d.Request.Method, "request_permission");
  EXPECT_EQ(d.Request.Title, "rm -rf build");
  ASSERT_EQ(d.Request.Options.size(), 3u);
  EXPECT_EQ(d.Request.Options[2].Name, "Once");

  EXPECT_EQ(PermissionOutcome(PermissionSelected("perm-7", "r1"), options), OutcomeSelected("r1"));
  EXPECT_EQ(PermissionOutcome(PermissionSelected("perm-7", "zz"), options), OutcomeCancelled());
  EXPECT_EQ(PermissionOutcome(PermissionCancelled("perm-7"), options), OutcomeCancelled());
  EXPECT_EQ(PermissionOutcome(HostResponseFailure("perm-7", "bad_kind", "x"), options), OutcomeCancelled());

  Permission p;
  EXPECT_TRUE(ParsePermission("", &p));
  EXPECT_EQ(p, Permission::kAsk);
  EXPECT_TRUE(ParsePermission("reject", &p));
  EXPECT_EQ(p, Permission::kReject);
  EXPECT_FALSE(ParsePermission("Allow", &p));
}

TEST(AcpFilesTest, PathsAreConfinedToTheRootAfterResolvingLinks) {
  char tmpl[] = "/tmp/acp_files_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string root = dir + "/root";
  fs::create_directories(root + "/sub");
  fs::create_directories(dir + "/rootless");
  fs::create_symlink(dir, root + "/up");
  fs::create_symlink(root + "/sub", root + "/inner");
  const std::string real = RealRoot(root);
  struct Case {
    std::string path;
    std::string want;  // resolved path, or the error text
  } cases[] = {
      {root + "/a.txt", real + "/a.txt"},
      {root + "/new/deeper/b.txt", real + "/new/deeper/b.txt"},
      {root + "/inner/c.txt", real + "/sub/c.txt"},
      {root, real},
      {root + "/../x", "path is outside the conversation directory"},
      {root + "/up/x", "path is outside the conversation directory"},
      {root + "/up/root/a.txt", real + "/a.txt"},  // back inside
      {root + "less/x", "path is outside the conversation directory"},  // a sibling sharing the prefix
      {"/etc/passwd", "path is outside the conversation directory"},
      {"relative.txt", "path must be absolute"},
      {"", "path must be absolute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = ResolveInside(real, c.path);
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.want);
  }
  ASSERT_FALSE(WriteTextFile(real, root + "/new/t.txt", "one\ntwo\nthree\n"));
  EXPECT_EQ(*ReadTextFile(real, root + "/new/t.txt", std::nullopt, std::nullopt), "one\ntwo\nthree\n");
  EXPECT_EQ(*ReadTextFile(real, root + "/new/t.txt", 2, 1), "two\n");
  EXPECT_EQ(*ReadTextFile(real, root + "/new/t.txt", 2, std::nullopt), "two\nthree\n");
  EXPECT_FALSE(ReadTextFile(real, root + "/nothing.txt", std::nullopt, std::nullopt).ok());
  EXPECT_FALSE(ReadTextFile(real, root + "/sub", std::nullopt, std::nullopt).ok());  // a directory
  EXPECT_TRUE(WriteTextFile(real, root + "/up/escape.txt", "x"));
  EXPECT_FALSE(fs::exists(dir + "/escape.txt"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace parleyd::hostclient::acp
