#include "parleyd/command/command.h"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/recording_transport/recording_transport.h"

namespace parleyd::command {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

TEST(SplitArgsTest, Table) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"(new "a b" c)", {"new", "a b", "c"}},
      {R"("")", {}},
      {"  a   b  ", {"a", "b"}},
      {"a\tb", {"a\tb"}},  // only the space separates
      {R"(x"y z"w)", {"xy zw"}},
      {R"(a "b c)", {"a", "b c"}},  // an unclosed quote runs to the end
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_THAT(splitArgs(c.in), ElementsAreArray(c.want)) << c.in;
}

class DispatchTest : public ::testing::Test {
 protected:
  Env env() {
    Env e;
    e.UserID = "u1";
    e.ChatID = "c1";
    e.ConversationCwd = "/conv";
    e.State = store_;
    return e;
  }
  base::Result<Result> dispatch(const std::string& text, const Env& e) {
    return router_->Dispatch(base::Background(), e, text);
  }

  std::shared_ptr<Router> router_ = NewRouter();
  std::shared_ptr<state::MemoryStore> store_ = state::NewMemoryStore();
};

TEST_F(DispatchTest, WhatIsACommand) {
  struct Case {
    std::string text;
    bool command;
    std::string reply;  // exact when non-empty
  };
  const std::string help =
      "**可用命令**\n\n- `/help` — 显示本帮助\n- `/new` — 在当前对话中开启新会话（清空上下文）\n"
      "- `/whoami` — 查看当前用户、会话与连接池状态\n- `/stop` — 停止当前正在进行的任务";
  const Case cases[] = {
      {"/stop", true, "当前没有进行中的任务"},
      {" /stop t-1 ", true, "当前没有进行中的任务"},
      {"  /help  ", true, help},
      {"/help extra args", true, help},
      {"/", false, ""},
      {"/   ", false, ""},
      {"/\"\"", false, ""},
      {"hello /help", false, ""},
      {"", false, ""},
      {"/HELP", true, "未知命令 `/HELP`，使用 `/help` 查看可用命令。"},
      {"/Help", true, "未知命令 `/Help`，使用 `/help` 查看可用命令。"},
      {"/tmp/a.txt what is this", true, "未知命令 `/tmp/a.txt`，使用 `/help` 查看可用命令。"},
  };
  for (const auto& c : cases) {
    auto r = dispatch(c.text, env());
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r->NotACommand, !c.command) << c.text;
    if (!c.reply.empty()) {
      EXPECT_EQ(r->Reply.Text, c.reply) << c.text;
    }
  }
}

TEST(StopArgsTest, Table) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> args;
  };
  const Case cases[] = {
      {"/stop", std::vector<std::string>{}},
      {"  /stop  ", std::vector<std::string>{}},
      {"/stop tok-1", std::vector<std::string>{"tok-1"}},
      {"/stopped", std::nullopt},
      {"/STOP", std::nullopt},
      {"stop", std::nullopt},
      {"please /stop", std::nullopt},
      {"/new", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(StopArgs(c.text), c.args) << c.text;
  EXPECT_EQ(StoppedText(0), "已停止");
  EXPECT_EQ(StoppedText(3), "已停止，丢弃了 3 条排队消息");
}

TEST_F(DispatchTest, NewWithoutConversationDirectoryChangesNothing) {
  Env e = env();
  e.ConversationCwd.clear();
  auto r = dispatch("/new", e);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Reply.Text, "**未配置对话目录**，请稍后再试。");
  EXPECT_FALSE(r->Mutated);
  EXPECT_FALSE(store_->GetSession(base::Background(), "u1", "c1")->has_value());
}

TEST_F(DispatchTest, WhoamiWithoutEntryAndWithPool) {
  auto client = std::make_shared<fakes::ScriptedClient>(nullptr);
  auto pool = std::make_shared<hostclient::ProcessPool>(client, 1);
  Env e = env();
  e.HostPool = std::make_shared<ProcessPoolView>(pool);
  auto r = dispatch("/whoami", e);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Reply.Text,
            "**当前状态**\n\n- **用户**：`u1`\n- **会话目录**：`/conv`\n"
            "- **会话**：*(尚未开启，发送任意消息即可启动)*\n- **连接池**：0/1 会话，0 进行中");

  ASSERT_FALSE(store_->SetSession(base::Background(), state::SessionEntry{.UserID = "u1", .ChatID = "c1",
                                                                          .SessionPath = "/s/1.jsonl"}));
  e.HostPool = nullptr;
  r = dispatch("/whoami", e);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Reply.Text, "**当前状态**\n\n- **用户**：`u1`\n- **会话目录**：`/conv`\n- **会话**：`/s/1.jsonl`");
}

// /new asks the agent of the stored session to flush its memory.
class NewCommandTest : public DispatchTest {
 protected:
  void SetUp() override {
    pool_ = std::make_shared<hostclient::ProcessPool>(client_, 1);
    pool_->SetCloseOnIdle(true);
  }
  Env poolEnv() {
    Env e = env();
    e.HostPool = std::make_shared<ProcessPoolView>(pool_);
    return e;
  }
  void storePath(const std::string& path) {
    ASSERT_FALSE(store_->SetSession(base::Background(),
                                    state::SessionEntry{.UserID = "u1", .ChatID = "c1", .SessionPath = path}));
  }

  std::shared_ptr<fakes::ScriptedClient> client_ = std::make_shared<fakes::ScriptedClient>(nullptr);
  std::shared_ptr<hostclient::ProcessPool> pool_;
};

TEST_F(NewCommandTest, ReplyCountsTheFlushedEntries) {
  struct Case {
    std::string name;
    fakes::CommandScript script;
    std::string reply;
  };
  const std::string plain = "已开启新会话，下一条消息将从空上下文开始。";
  const Case cases[] = {
      {"written 3",
       [](fakes::ScriptedSession&, const hostclient::Command& c) {
         return base::Result<hostclient::Response>(fakes::OkResponse(c, {{"written", 3}}));
       },
       "已开启新会话（已凝结 3 条记忆到长期记忆），下一条消息将从空上下文开始。"},
      {"written 2.9 truncates",
       [](fakes::ScriptedSession&, const hostclient::Command& c) {
         return base::Result<hostclient::Response>(fakes::OkResponse(c, {{"written", 2.9}}));
       },
       "已开启新会话（已凝结 2 条记忆到长期记忆），下一条消息将从空上下文开始。"},
      {"written not a number",
       [](fakes::ScriptedSession&, const hostclient::Command& c) {
         return base::Result<hostclient::Response>(fakes::OkResponse(c, {{"written", "3"}}));
       },
       plain},
      {"agent refuses",
       [](fakes::ScriptedSession&, const hostclient::Command&) {
         return base::Result<hostclient::Response>(
             hostclient::MakeFailure("command_failed", "command", "continue_session", "no memory"));
       },
       plain},
  };
  for (const auto& c : cases) {
    client_->SetScript(c.script);
    storePath("/s/1.jsonl");
    auto r = dispatch("/new ignored args", poolEnv());
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->Reply.Text, c.reply) << c.name;
    EXPECT_TRUE(r->Mutated);
    auto entry = store_->GetSession(base::Background(), "u1", "c1");
    ASSERT_TRUE(entry.ok() && entry->has_value());
    EXPECT_EQ((*entry)->SessionPath, "") << c.name;
    EXPECT_EQ(pool_->Stats().InFlight, 0) << c.name << ": the session was not released";
  }
  auto cmds = client_->AllCommands();
  ASSERT_EQ(cmds.size(), 4u);
  for (const auto& c : cmds) {
    EXPECT_EQ(c.Type, "flush_memory");
    EXPECT_TRUE(c.Data.is_null() || c.Data.empty());
  }
  EXPECT_EQ(client_->Sessions().front()->cwd(), "/conv");
}

TEST_F(NewCommandTest, EmptyStoredPathDoesNotContactTheAgent) {
  storePath("");
  auto r = dispatch("/new", poolEnv());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Reply.Text, "已开启新会话，下一条消息将从空上下文开始。");
  EXPECT_THAT(client_->Sessions(), IsEmpty());
  EXPECT_TRUE(store_->GetSession(base::Background(), "u1", "c1")->has_value());
}

TEST_F(NewCommandTest, BusyPoolCountsZero) {
  storePath("/s/1.jsonl");
  // A full pool makes the flush wait for a slot; a short queue limit ends that
  // wait before the flush's own deadline.
  pool_->SetQueueTimeout(std::chrono::milliseconds(50));
  auto held = pool_->Acquire(base::Background(), "/conv", "/s/other.jsonl");
  ASSERT_TRUE(held.ok());
  auto r = dispatch("/new", poolEnv());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Reply.Text, "已开启新会话，下一条消息将从空上下文开始。");
  held->Release();
}

class FailingStore : public state::MemoryStore {
 public:
  base::Error SetSession(const base::Ctx&, state::SessionEntry) override { return base::Error::New("disk full"); }
};

TEST_F(DispatchTest, NewReportsAStoreFailure) {
  Env e = env();
  e.State = std::make_shared<FailingStore>();
  auto r = dispatch("/new", e);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "clear session: disk full");
}

}  // namespace
}  // namespace parleyd::command
