// The ACP client against the test agent on the official SDK (a real agent
// process speaking ACP over its standard streams).
#include "parleyd/hostclient/acp/acp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "parleyd/hostclient/messages.h"
#include "testing/acp_support/acp_support.h"

namespace parleyd::hostclient::acp {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

std::string readFile(const std::string& p) {
  auto d = base::ReadFile(p);
  return d.ok() ? *d : "";
}

class AcpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testing_acp::Unavailable(); !why.empty()) GTEST_SKIP() << "ACP tests skipped: " << why;
    char tmpl[] = "/tmp/acp_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    state_ = dir_ + "/agent-state";
    cwd_ = dir_ + "/conversation";
    fs::create_directories(state_);
    fs::create_directories(cwd_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::shared_ptr<Client> client(std::vector<std::string> extra = {}, Permission perm = Permission::kAsk) {
    extra.insert(extra.begin(), {"--state", state_});
    Options o = testing_acp::AgentOptions(extra);
    o.Permissions = perm;
    return New(o);
  }
  HostSessionPtr open(Client& c, const std::string& session = "") {
    auto s = c.OpenSession(base::Background(), cwd_, session);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : nullptr;
  }
  // Sends a prompt and reads its turn.
  std::vector<std::string> turn(HostSession& s, const std::string& text) {
    auto r = s.Send(base::Background(), PromptCommand(text));
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok()) return {};
    EXPECT_TRUE(r->Success);
    return testing_acp::ReadTurn(*s.Events());
  }
  std::string events() { return readFile(state_ + "/events.log"); }

  std::string dir_, state_, cwd_;
};

TEST_F(AcpClientTest, TurnsBecomeTheGatewaysEvents) {
  auto c = client();
  auto s = open(*c);
  ASSERT_TRUE(s);
  EXPECT_THAT(s->SessionPath(), StartsWith("sess-"));
  EXPECT_THAT(events(), HasSubstr("new " + s->SessionPath() + " cwd=" + cwd_ + " mcp=[]"));
  struct Case {
    std::string prompt;
    std::vector<std::string> want;
  } cases[] = {
      {"hello there", {"text:echo: hello there", "end:stop", "agent_end"}},
      {"think", {"think:pondering the question", "text:done thinking", "end:stop", "agent_end"}},
      // One tool line per call: the updates without a title add none.
      {"tool", {"tool:Read notes.txt", "tool_end", "text:tool done", "end:stop", "agent_end"}},
      {"plan", {"tool:计划：✓ Read the code · ▶ Write the fix", "tool_end", "text:planned", "end:stop", "agent_end"}},
      {"refuse", {"end:error:⚠ 智能体拒绝了这个请求。", "agent_end"}},
      {"maxtokens", {"text:partial", "end:error:⚠ 回答达到长度上限，已截断。", "agent_end"}},
      {"fail", {"end:error:model unavailable", "agent_end"}},
      // A line that is not JSON-RPC is an error event; the turn goes on.
      {"garbage", {"error:this line is not JSON-RPC", "text:ok", "end:stop", "agent_end"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.prompt);
    EXPECT_EQ(turn(*s, tc.prompt), tc.want);
  }
  EXPECT_FALSE(s->Close());
}

TEST_F(AcpClientTest, AMessageDuringATurnIsTheNextPrompt) {
  auto c = client();
  auto s = open(*c);
  ASSERT_TRUE(s);
  auto first = s->Send(base::Background(), PromptCommand("slow"));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->AgentEndsBefore, 0u);
  // A steered message comes after the running turn's agent_end.
  auto steered = s->Send(base::Background(), SteerCommand("later one"));
  ASSERT_TRUE(steered.ok()) << steered.error().message();
  EXPECT_EQ(steered->AgentEndsBefore, 1u);
  auto again = s->Send(base::Background(), SteerCommand("later two"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->AgentEndsBefore, 1u);  // joins the same next prompt
  // Ends the slow turn (the agent answers session/cancel with "cancelled").
  ASSERT_FALSE(s->SendNoReply(base::Background(), AbortCommand()));
  EXPECT_EQ(testing_acp::ReadTurn(*s->Events()), (std::vector<std::string>{"tool:Wait for cancel", "text:working…", "end:stop", "agent_end"}));
  // An abort drops what was queued for the next prompt.
  auto next = s->Send(base::Background(), PromptCommand("hello"));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->AgentEndsBefore, 1u);
  EXPECT_EQ(testing_acp::ReadTurn(*s->Events()), (std::vector<std::string>{"text:echo: hello", "end:stop", "agent_end"}));
  auto queued = s->Send(base::Background(), PromptCommand("tool"));
  ASSERT_TRUE(queued.ok());
  auto steer = s->Send(base::Background(), SteerCommand("after the tool"));
  ASSERT_TRUE(steer.ok());
  EXPECT_EQ(steer->AgentEndsBefore, 3u);
  EXPECT_EQ(testing_acp::ReadTurn(*s->Events()).back(), "agent_end");
  EXPECT_EQ(testing_acp::ReadTurn(*s->Events()),
            (std::vector<std::string>{"text:echo: after the tool", "end:stop", "agent_end"}));
}

TEST_F(AcpClientTest, AStoredSessionIsLoadedWithoutItsReplay) {
  auto c = client();
  std::string id;
  std::string firstPid;
  {
    auto s = open(*c);
    ASSERT_TRUE(s);
    id = s->SessionPath();
    auto t = turn(*s, "whoami");
    ASSERT_EQ(t.size(), 3u);
    EXPECT_THAT(t[0], HasSubstr("session=" + id + " "));
    EXPECT_THAT(t[0], HasSubstr("history=0"));
    firstPid = t[0].substr(t[0].find("pid="));
    EXPECT_FALSE(s->Close());
  }
  // A new process (as after a restart) resumes the session by its id.
  auto s = open(*c, id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->SessionPath(), id);
  EXPECT_THAT(events(), HasSubstr("load " + id));
  auto t = turn(*s, "whoami");
  ASSERT_EQ(t.size(), 3u) << ::testing::PrintToString(t);  // nothing replayed
  EXPECT_THAT(t[0], HasSubstr("session=" + id + " "));
  EXPECT_THAT(t[0], HasSubstr("history=1"));
  EXPECT_THAT(t[0], ::testing::Not(HasSubstr(firstPid)));
}

TEST_F(AcpClientTest, ASessionThatCannotBeResumedStartsANewOneWithANote) {
  struct Case {
    std::vector<std::string> flags;
    std::string stored;
    std::string note;
  } cases[] = {
      {{"--no-load"}, "sess-old", "智能体不支持恢复会话，已开启新会话。"},
      {{}, "sess-unknown", "无法恢复之前的会话，已开启新会话。"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.stored);
    auto c = client(tc.flags);
    auto s = open(*c, tc.stored);
    ASSERT_TRUE(s);
    EXPECT_NE(s->SessionPath(), tc.stored);
    EXPECT_THAT(s->SessionPath(), StartsWith("sess-"));
    auto note = testing_acp::ReadTurn(*s->Events(), 500ms);
    EXPECT_EQ(note, (std::vector<std::string>{"text:" + tc.note, "end:stop", "timeout"}));
  }
}

TEST_F(AcpClientTest, PermissionRequestsAreAskedOrAnsweredByPolicy) {
  {
    auto c = client();
    auto s = open(*c);
    ASSERT_TRUE(s);
    auto asked = turn(*s, "permission");
    ASSERT_EQ(asked, (std::vector<std::string>{"tool:Delete build/", "request:request_permission:perm-1"}));
    ASSERT_FALSE(s->SendNoReply(base::Background(), PermissionSelected("perm-1", "allow-always")));
    EXPECT_EQ(testing_acp::ReadTurn(*s->Events()),
              (std::vector<std::string>{"text:outcome=selected:allow-always", "end:stop", "agent_end"}));
    // An option the agent did not offer is no choice.
    ASSERT_EQ(turn(*s, "permission").back(), "request:request_permission:perm-2");
    ASSERT_FALSE(s->SendNoReply(base::Background(), PermissionSelected("perm-2", "format-disk")));
    EXPECT_EQ(testing_acp::ReadTurn(*s->Events())[0], "text:outcome=cancelled");
  }
  struct Case {
    Permission policy;
    std::string want;
  } cases[] = {{Permission::kAllow, "text:outcome=selected:allow-once"},
               {Permission::kReject, "text:outcome=selected:reject"}};
  for (const auto& tc : cases) {
    auto c = client({}, tc.policy);
    auto s = open(*c);
    ASSERT_TRUE(s);
    EXPECT_EQ(turn(*s, "permission"), (std::vector<std::string>{"tool:Delete build/", tc.want, "end:stop", "agent_end"}));
  }
}

TEST_F(AcpClientTest, CloseCancelsTheTurnAndAPendingPermission) {
  auto c = client();
  for (const char* prompt : {"slow", "permission"}) {
    SCOPED_TRACE(prompt);
    auto s = open(*c);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Send(base::Background(), PromptCommand(prompt)).ok());
    if (std::string(prompt) == "permission") {
      ASSERT_EQ(testing_acp::ReadTurn(*s->Events()).back(), "request:request_permission:perm-1");
    } else {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
      ASSERT_TRUE(s->Events()->Take(ctx).ok());  // the turn is under way
      cancel();
    }
    EXPECT_FALSE(s->Close());
    EXPECT_THAT(events(), HasSubstr("cancel " + s->SessionPath()));
  }
  EXPECT_THAT(events(), HasSubstr("permission cancelled"));
}

TEST_F(AcpClientTest, AnAgentThatIgnoresCancelAndItsInputIsKilledAfterTheCloseTimeout) {
  Options o = testing_acp::AgentOptions({"--state", state_, "--ignore-cancel"});
  o.CloseTimeout = std::chrono::milliseconds(500);
  auto s = New(o)->OpenSession(base::Background(), cwd_, "");
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_TRUE((*s)->Send(base::Background(), PromptCommand("slow")).ok());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
  ASSERT_TRUE((*s)->Events()->Take(ctx).ok());
  cancel();
  base::Error err = (*s)->Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "hostclient/acp: shutdown timed out after 500ms");
  EXPECT_EQ(FindTypedFailure(err)->Code(), "shutdown_timeout");
  EXPECT_EQ((*s)->Close().message(), err.message());  // the first result again
  EXPECT_THAT(events(), HasSubstr("cancel " + (*s)->SessionPath()));
}

TEST_F(AcpClientTest, FilesAreReadAndWrittenOnlyInsideTheConversationDirectory) {
  ASSERT_FALSE(base::WriteFileAtomic(cwd_ + "/notes.txt", "inside", 0644, 0755));
  ASSERT_FALSE(base::WriteFileAtomic(dir_ + "/secret.txt", "outside", 0644, 0755));
  fs::create_symlink(dir_ + "/secret.txt", cwd_ + "/link.txt");
  auto c = client();
  auto s = open(*c);
  ASSERT_TRUE(s);
  struct Case {
    std::string prompt;
    std::string want;
  } cases[] = {
      {"read " + cwd_ + "/notes.txt", "text:content=inside"},
      {"read " + dir_ + "/secret.txt", "text:read error: path is outside the conversation directory"},
      {"read " + cwd_ + "/../secret.txt", "text:read error: path is outside the conversation directory"},
      {"read " + cwd_ + "/link.txt", "text:read error: path is outside the conversation directory"},
      {"read notes.txt", "text:read error: path must be absolute"},
      {"write " + cwd_ + "/sub/new.txt hello file", "text:written"},
      {"write " + dir_ + "/evil.txt x", "text:write error: path is outside the conversation directory"},
      {"write " + cwd_ + "/link.txt x", "text:write error: path is outside the conversation directory"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.prompt);
    EXPECT_EQ(turn(*s, tc.prompt)[0], tc.want);
  }
  EXPECT_EQ(readFile(cwd_ + "/sub/new.txt"), "hello file");
  EXPECT_FALSE(fs::exists(dir_ + "/evil.txt"));
  EXPECT_EQ(readFile(dir_ + "/secret.txt"), "outside");
}

TEST_F(AcpClientTest, AttachmentsBecomeContentBlocks) {
  ASSERT_FALSE(base::WriteFileAtomic(cwd_ + "/a b.txt", "text", 0644, 0755));
  ASSERT_FALSE(base::WriteFileAtomic(cwd_ + "/pic.png", "\x89PNG", 0644, 0755));
  ASSERT_FALSE(base::WriteFileAtomic(dir_ + "/outside.txt", "x", 0644, 0755));
  const std::string prompt = "@" + cwd_ + "/a b.txt\n@" + cwd_ + "/pic.png\n@" + dir_ + "/outside.txt\nblocks";
  struct Case {
    std::vector<std::string> flags;
    std::string picture;
  } cases[] = {{{}, "resource_link file://" + cwd_ + "/pic.png"}, {{"--image"}, "image image/png"}};
  for (const auto& tc : cases) {
    auto c = client(tc.flags);
    auto s = open(*c);
    ASSERT_TRUE(s);
    // A path outside the conversation directory stays text.
    EXPECT_EQ(turn(*s, prompt)[0], "text:blocks: text, resource_link file://" + cwd_ + "/a%20b.txt, " + tc.picture);
  }
}

TEST_F(AcpClientTest, FailuresAreTypedLikeTheRpcClients) {
  // The agent dies mid-turn: the events end without agent_end, the next
  // command finds the process gone.
  {
    auto c = client();
    auto s = open(*c);
    ASSERT_TRUE(s);
    EXPECT_EQ(turn(*s, "crash"), (std::vector<std::string>{"text:about to crash", "closed"}));
    auto r = s->Send(base::Background(), PromptCommand("hello"));
    if (!r.ok()) {
      auto f = FindTypedFailure(r.error());
      ASSERT_TRUE(f);
      EXPECT_EQ(f->Recoverability(), "restart_session");
    }
    auto err = s->Close();
    ASSERT_TRUE(err);
    EXPECT_EQ(FindTypedFailure(err)->Code(), "process_exited");
  }
  struct Case {
    std::string name;
    Options opts;
    std::string code;
    std::string text;
  };
  Options hang = testing_acp::AgentOptions({"--hang-init"});
  hang.HandshakeTimeout = 300ms;
  Options exits;
  exits.Bin = "sh";
  exits.Args = {"-c", "echo no api key >&2; exit 1"};
  Options garbage;
  garbage.Bin = "sh";
  garbage.Args = {"-c", "echo hello world; cat >/dev/null"};
  garbage.HandshakeTimeout = 300ms;
  Options missing;
  missing.Bin = dir_ + "/no-such-agent";
  Case cases[] = {
      {"hangs", hang, "handshake_timeout", "hostclient/acp: handshake timed out after 300ms"},
      {"exits", exits, "process_exited", "hostclient/acp: subprocess exited during handshake: no api key"},
      {"garbage", garbage, "handshake_timeout", "hostclient/acp: handshake timed out after 300ms"},
      {"missing", missing, "process_spawn_failed", "hostclient/acp: spawn coding-agent (" + missing.Bin + ")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = New(tc.opts)->OpenSession(base::Background(), cwd_, "");
    ASSERT_FALSE(s.ok());
    auto f = FindTypedFailure(s.error());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Code(), tc.code);
    EXPECT_EQ(f->Phase(), "startup");
    EXPECT_EQ(f->Recoverability(), "retry_safe");
    EXPECT_THAT(s.error().message(), StartsWith(tc.text));
  }
}

}  // namespace
}  // namespace parleyd::hostclient::acp
