#include "parleyd/hostclient/local/local.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/json.h"
#include "base/platform.h"
#include "parleyd/hostclient/pool.h"
#include "testing/agent_fixture/agent_fixture.h"

namespace parleyd::hostclient::local {
namespace {

using testing_support::AgentTest;
using LocalTest = AgentTest;
using testing_support::readAll;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ArgsTest, CommandLine) {
  struct row {
    const char* name;
    Options opts;
    std::string session;
    std::vector<std::string> want;
  };
  Options bridgeMemory;
  bridgeMemory.EnableHostBridge = true;
  bridgeMemory.MemoryMode = true;
  bridgeMemory.MemoryFile = "/m.md";
  Options memoryOff;
  memoryOff.MemoryFile = "/m.md";
  Options memoryNoFile;
  memoryNoFile.MemoryMode = true;
  Options everything = bridgeMemory;
  everything.BinPrefixArgs = {"/agent.js", "--x"};
  everything.SessionDir = "/sd";
  const row rows[] = {
      {"bridge and memory", bridgeMemory, "",
       {"--mode", "rpc", "--cwd", "/w", "--enable-host-bridge", "--memory-mode", "--memory-file", "/m.md"}},
      {"memory off ignores the file", memoryOff, "", {"--mode", "rpc", "--cwd", "/w"}},
      {"memory mode without a file", memoryNoFile, "", {"--mode", "rpc", "--cwd", "/w", "--memory-mode"}},
      {"everything",
       everything,
       "/s.jsonl",
       {"/agent.js", "--x", "--mode", "rpc", "--cwd", "/w", "--session", "/s.jsonl", "--session-dir", "/sd",
        "--enable-host-bridge", "--memory-mode", "--memory-file", "/m.md"}},
  };
  for (const auto& r : rows) EXPECT_EQ(BuildArgs(r.opts, "/w", r.session), r.want) << r.name;

  Client c{Options{}};
  EXPECT_EQ(c.options().Bin, "orlix");
  EXPECT_EQ(c.options().HandshakeTimeout, 30s);
  EXPECT_EQ(c.options().CloseTimeout, 5s);
}

TEST(EncodeTest, SortedKeysAndReservedDataEntriesDropped) {
  Command c;
  c.ID = "im-9";
  c.Type = "host_response";
  c.Data = {{"type", "evil"}, {"id", "evil"}, {"success", true}, {"data", {{"messageId", "m1"}}}, {"Zeta", 1}};
  auto line = EncodeCommand(c);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "{\"Zeta\":1,\"data\":{\"messageId\":\"m1\"},\"id\":\"im-9\",\"success\":true,\"type\":\"host_response\"}\n");
  c.Data = base::Json::array({1});
  EXPECT_FALSE(EncodeCommand(c).ok());
}

TEST_F(LocalTest, SpawnHandshakeTurnAndClose) {
  ::setenv("HOSTCLIENT_TEST_INHERITED", "inherited", 1);
  ::setenv("HOSTCLIENT_TEST_OVERRIDDEN", "parent", 1);
  ::setenv("HOSTCLIENT_TEST_SECRET", "token", 1);
  base::Json script = {
      {"recordEnv",
       {"HOSTCLIENT_TEST_INHERITED", "HOSTCLIENT_TEST_OVERRIDDEN", "HOSTCLIENT_TEST_EXTRA", "HOSTCLIENT_TEST_SECRET"}},
      {"sessionFile", "/sessions/resolved.jsonl"}};
  script["on"]["prompt"] = base::Json::array(
      {{{"op", "respond"}}, {{"op", "text"}, {"delta", "echo: $MESSAGE"}}, {{"op", "agentEnd"}}});
  Options o = options(script);
  o.ExtraEnv = {{"HOSTCLIENT_TEST_OVERRIDDEN", "child"}, {"HOSTCLIENT_TEST_EXTRA", "x"}};
  o.DropEnv = {"HOSTCLIENT_TEST_SECRET", "HOSTCLIENT_TEST_OVERRIDDEN"};  // ExtraEnv still sets a dropped name
  o.SessionDir = dir + "/sessions";
  HostSessionPtr s = open(o, "/sessions/requested.jsonl");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->SessionPath(), "/sessions/resolved.jsonl");

  auto resp = s->Send(base::Background(), prompt("hi"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->ID, "im-2");
  EXPECT_EQ(resp->Command, "prompt");
  EXPECT_TRUE(resp->Success);
  auto evs = takeUntil(*s->Events(), "agent_end");
  ASSERT_THAT(types(evs), ElementsAre("message_update", "agent_end"));
  EXPECT_EQ(evs[0].Raw["assistantMessageEvent"]["delta"], "echo: hi");
  EXPECT_EQ(evs[0].RawLine, base::EncodeJSON(evs[0].Raw));

  EXPECT_FALSE(s->Close());
  EXPECT_FALSE(s->Close());

  auto rec = record();
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(rec[0]["args"], base::Json({"--mode", "rpc", "--cwd", dir, "--session", "/sessions/requested.jsonl",
                                        "--session-dir", dir + "/sessions"}));
  EXPECT_EQ(rec[0]["cwd"], dir);
  EXPECT_EQ(rec[0]["env"]["HOSTCLIENT_TEST_INHERITED"], "inherited");
  EXPECT_EQ(rec[0]["env"]["HOSTCLIENT_TEST_OVERRIDDEN"], "child");
  EXPECT_EQ(rec[0]["env"]["HOSTCLIENT_TEST_EXTRA"], "x");
  EXPECT_TRUE(rec[0]["env"]["HOSTCLIENT_TEST_SECRET"].is_null());
  EXPECT_THAT(received(), ElementsAre("{\"id\":\"im-1\",\"type\":\"get_state\"}",
                                      "{\"id\":\"im-2\",\"message\":\"hi\",\"type\":\"prompt\"}",
                                      "{\"id\":\"im-close-abort\",\"type\":\"abort\"}"));
  EXPECT_EQ(rec.back()["kind"], "exit");
  EXPECT_EQ(rec.back()["code"], 0);

  // The queue ends with the agent's output.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
  EXPECT_EQ(s->Events()->Take(ctx).error(), base::QueueClosed());
  cancel();
}

TEST_F(LocalTest, ProcessOutlivesTheOpenersContext) {
  // A pooled session opened under a short deadline (e.g. a /new memory flush)
  // must still serve the next turn after that deadline has passed.
  Options o = options(base::Json::object());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto r = Client(o).OpenSession(ctx, dir, "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  cancel();
  HostSessionPtr s = *r;
  auto resp = s->Send(base::Background(), prompt("after"));
  EXPECT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_THAT(types(takeUntil(*s->Events(), "agent_end")), ElementsAre("agent_end"));
  EXPECT_FALSE(s->Close());
}

// Every failure path of the session, one row each.
TEST_F(LocalTest, FailureTable) {
  enum Action { kOpen, kOpenCancelled, kOpenCancelDuring, kSend, kSendDeadline, kSendCancel, kSendInvalid, kClose, kSendAfterClose };
  struct row {
    const char* name;
    base::Json script;
    Action action;
    const char* code;
    const char* phase;
    const char* rec;
    std::string message;  // exact, or a prefix when it ends with '*'
    const char* bin = nullptr;
    std::chrono::milliseconds closeTimeout = 5s;
  };
  using J = base::Json;
  const row rows[] = {
      {"spawn fails", J::object(), kOpen, "process_spawn_failed", "startup", "retry_safe",
       "hostclient/local: spawn coding-agent (/nonexistent/agent): *", "/nonexistent/agent"},
      {"spawn with an ended context", J::object(), kOpenCancelled, "process_spawn_failed", "startup", "retry_safe",
       "hostclient/local: spawn coding-agent (" PARLEY_BIN_DIR "/fake-agent): context canceled"},
      {"exit during handshake",
       {{"on", {{"get_state", {{{"op", "stderr"}, {"text", "bad config"}}, {{"op", "exit"}, {"code", 3}}}}}}},
       kOpen, "process_exited", "startup", "retry_safe",
       "hostclient/local: subprocess exited during handshake: bad config"},
      {"handshake timeout with stderr",
       {{"on", {{"get_state", {{{"op", "stderr"}, {"text", "loading"}}, {{"op", "hang"}}}}}}},
       kOpen, "handshake_timeout", "startup", "retry_safe",
       "hostclient/local: handshake timed out after 300ms; subprocess stderr: loading"},
      {"handshake timeout without stderr", {{"on", {{"get_state", {{{"op", "hang"}}}}}}}, kOpen, "handshake_timeout",
       "startup", "retry_safe", "hostclient/local: handshake timed out after 300ms"},
      {"other handshake error", {{"on", {{"get_state", {{{"op", "sleep"}, {"ms", 5000}}}}}}}, kOpenCancelDuring,
       "command_failed", "startup", "retry_safe",
       "hostclient/local: handshake failed: hostclient/local: command get_state canceled: context canceled"},
      {"agent refuses the handshake",
       {{"on", {{"get_state", {{{"op", "respond"}, {"success", false}, {"error", "no model configured"}}}}}}}, kOpen,
       "command_failed", "command", "continue_session", "no model configured"},
      {"agent refuses the handshake with its own words",
       {{"on",
         {{"get_state",
           {{{"op", "respond"}, {"success", false}, {"error", "auth"}, {"errorCode", "auth_missing"},
             {"phase", "startup"}, {"recoverability", "user_action"}}}}}}},
       kOpen, "auth_missing", "startup", "user_action", "auth"},
      {"write to the agent fails",
       {{"on", {{"get_state", {{{"op", "closeStdin"}}, {{"op", "respond"}}, {{"op", "hang"}}}}}}}, kSend,
       "process_io_failed", "turn", "restart_session", "hostclient/local: write stdin: *", nullptr, 300ms},
      {"deadline while waiting", {{"on", {{"prompt", {{{"op", "sleep"}, {"ms", 1000}}}}}}}, kSendDeadline,
       "request_timeout", "turn", "continue_session",
       "hostclient/local: command prompt canceled: context deadline exceeded"},
      {"cancellation while waiting", {{"on", {{"prompt", {{{"op", "sleep"}, {"ms", 1000}}}}}}}, kSendCancel,
       "request_cancelled", "turn", "continue_session", "hostclient/local: command prompt canceled: context canceled"},
      {"exit while waiting",
       {{"on", {{"prompt", {{{"op", "stderr"}, {"text", "panic: nil"}}, {{"op", "exit"}, {"code", 2}}}}}}}, kSend,
       "process_exited", "turn", "restart_session",
       "hostclient/local: subprocess exited before response (id=im-2, type=prompt): panic: nil"},
      {"agent answers with failure",
       {{"on", {{"prompt", {{{"op", "respond"}, {"success", false}, {"error", "busy"}}}}}}}, kSend, "command_failed",
       "turn", "continue_session", "busy"},
      {"agent answers with its own failure words",
       {{"on",
         {{"prompt",
           {{{"op", "respond"}, {"success", false}, {"error", "ctx"}, {"errorCode", "context_overflow"},
             {"phase", "model"}, {"recoverability", "restart_session"}}}}}}},
       kSend, "context_overflow", "model", "restart_session", "ctx"},
      {"command cannot be encoded", J::object(), kSendInvalid, "invalid_request", "command", "user_action",
       "hostclient/local: marshal command: *"},
      {"session closed", J::object(), kSendAfterClose, "client_closed", "turn", "user_action",
       "hostclient/local: session is closed"},
      {"close: exit not clean",
       {{"on", {{"abort", {{{"op", "stderr"}, {"text", "dirty"}}, {{"op", "exit"}, {"code", 1}}}}}}}, kClose,
       "process_exited", "shutdown", "restart_session", "hostclient/local: subprocess exited non-zero: dirty"},
      {"close: had to kill", {{"on", {{"abort", J::array()}, {"eof", {{{"op", "hang"}}}}}}}, kClose, "shutdown_timeout",
       "shutdown", "restart_session", "hostclient/local: shutdown timed out after 300ms", nullptr, 300ms},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Options o = options(r.script);
    o.HandshakeTimeout = std::string(r.code) == "handshake_timeout" ? 300ms : 10s;
    o.CloseTimeout = r.closeTimeout;
    if (r.bin) o.Bin = r.bin;
    Client client(o);
    base::Error err;
    HostSessionPtr s;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    if (r.action == kOpenCancelled) cancel();
    std::thread canceller;
    if (r.action == kOpenCancelDuring) {
      canceller = std::thread([&, c = cancel] {
        // Cancel once the agent has the handshake command.
        for (int i = 0; i < 2000 && received().empty(); i++) std::this_thread::sleep_for(5ms);
        c();
      });
    }
    auto opened = client.OpenSession(ctx, dir, "");
    if (canceller.joinable()) canceller.join();
    if (r.action == kOpen || r.action == kOpenCancelled || r.action == kOpenCancelDuring) {
      ASSERT_FALSE(opened.ok());
      err = opened.error();
    } else {
      ASSERT_TRUE(opened.ok()) << opened.error().message();
      s = *opened;
      Command cmd = prompt("p");
      if (r.action == kSend) {
        err = s->Send(base::Background(), cmd).error();
      } else if (r.action == kSendDeadline) {
        auto [dctx, dcancel] = base::WithTimeout(base::Background(), 100ms);
        err = s->Send(dctx, cmd).error();
        dcancel();
        EXPECT_TRUE(err.Is(base::DeadlineExceeded()));
      } else if (r.action == kSendCancel) {
        auto [cctx, ccancel] = base::WithCancel(base::Background());
        std::thread t([&, c = ccancel] {
          // Cancel once the agent has the prompt and the Send is waiting.
          for (int i = 0; i < 2000 && received().size() < 2; i++) std::this_thread::sleep_for(5ms);
          c();
        });
        err = s->Send(cctx, cmd).error();
        t.join();
        EXPECT_TRUE(err.Is(base::Canceled()));
      } else if (r.action == kSendInvalid) {
        cmd.Type = "flush_memory";
        cmd.Data = base::Json::array({1});
        err = s->Send(base::Background(), cmd).error();
      } else if (r.action == kClose) {
        err = s->Close();
        EXPECT_EQ(s->Close(), err) << "a later Close returns the first result";
      } else if (r.action == kSendAfterClose) {
        EXPECT_FALSE(s->Close());
        err = s->Send(base::Background(), cmd).error();
      }
    }
    cancel();
    ASSERT_TRUE(err);
    auto tf = FindTypedFailure(err);
    ASSERT_NE(tf, nullptr) << err.message();
    EXPECT_EQ(tf->Code(), r.code);
    EXPECT_EQ(tf->Phase(), r.phase);
    EXPECT_EQ(tf->Recoverability(), r.rec);
    if (!r.message.empty() && r.message.back() == '*') {
      EXPECT_THAT(err.message(), StartsWith(r.message.substr(0, r.message.size() - 1)));
    } else {
      EXPECT_EQ(err.message(), r.message);
    }
    if (s) (void)s->Close();
    ::unlink(recordPath.c_str());
  }
}

TEST_F(LocalTest, StartupLockRefusalIsSessionLocked) {
  base::Json script = {
      {"on",
       {{"get_state",
         {{{"op", "lockRefusal"}, {"pid", 4242}, {"hostname", "mac"}, {"openedAt", "2026-03-01T10:00:00Z"}},
          {{"op", "exit"}, {"code", 1}}}}}}};
  auto r = Client(options(script)).OpenSession(base::Background(), dir, "/s/locked.jsonl");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsSessionLocked(r.error()));
  EXPECT_EQ(r.error().message(),
            "session file is in use (pid 4242@mac opened 2026-03-01T10:00:00Z, lock=, session=/s/locked.jsonl)");
  EXPECT_EQ(FindTypedFailure(r.error())->Recoverability(), "user_action");
}

TEST_F(LocalTest, LongStderrIsCutToItsTail) {
  base::Json script = {{"on", {{"get_state", {{{"op", "stderr"}, {"bytes", 5000}}, {{"op", "exit"}, {"code", 1}}}}}}};
  auto r = Client(options(script)).OpenSession(base::Background(), dir, "");
  ASSERT_FALSE(r.ok());
  std::string all;
  for (int i = 0; i < 5000; i++) all.push_back(static_cast<char>('0' + i % 10));
  EXPECT_EQ(r.error().message(), "hostclient/local: subprocess exited during handshake: ..." + all.substr(5000 - 2048));
}

TEST_F(LocalTest, LineClassification) {
  // Responses nobody waits for vanish; a response without an ID, a non-JSON
  // line and non-object JSON are events; a second answer to one ID is dropped.
  base::Json turn = base::Json::array({
      {{"op", "respond"}, {"id", "nobody"}},
      {{"op", "respond"}, {"id", nullptr}},
      {{"op", "raw"}, {"line", "panic: not json"}},
      {{"op", "raw"}, {"line", "[1,2]"}},
      {{"op", "raw"}, {"line", ""}},
      {{"op", "emit"}, {"event", {{"type", "custom"}, {"n", 1}}}},
      {{"op", "respond"}, {"data", {{"first", true}}}},
      {{"op", "respond"}, {"data", {{"second", true}}}},
      {{"op", "agentEnd"}},
  });
  base::Json script = {{"on", {{"prompt", turn}}}};
  HostSessionPtr s = open(options(script));
  ASSERT_TRUE(s);
  auto resp = s->Send(base::Background(), prompt("x"));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->Data, base::Json({{"first", true}}));
  auto evs = takeUntil(*s->Events(), "agent_end");
  ASSERT_THAT(types(evs), ElementsAre("response", "error", "error", "custom", "agent_end"));
  EXPECT_EQ(evs[1].Raw, base::Json("panic: not json"));
  EXPECT_EQ(evs[1].RawLine, "panic: not json");
  EXPECT_EQ(evs[2].RawLine, "[1,2]");
  EXPECT_EQ(evs[3].Raw["n"], 1);
  EXPECT_FALSE(s->Close());
}

TEST_F(LocalTest, OverlongLineEndsTheEventStream) {
  base::Json turn = base::Json::array({{{"op", "respond"}},
                                       {{"op", "text"}, {"delta", "before"}},
                                       {{"op", "raw"}, {"line", "{\"type\":\"x\",\"pad\":\""}, {"bytes", 5 << 20}},
                                       {{"op", "agentEnd"}}});
  Options o = options({{"on", {{"prompt", turn}}}});
  o.CloseTimeout = 300ms;
  HostSessionPtr s = open(o);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Send(base::Background(), prompt("x")).ok());
  auto evs = takeUntil(*s->Events(), "agent_end");
  EXPECT_THAT(types(evs), ElementsAre("message_update"));
  EXPECT_TRUE(s->Events()->drained());
  (void)s->Close();  // the agent is stuck writing to a pipe nobody reads: killed
}

TEST_F(LocalTest, ScriptedTurnWithSteeringAndConcurrentFlush) {
  base::Json turn = base::Json::array({
      {{"op", "respond"}},
      {{"op", "thinking"}, {"delta", "plan"}},
      {{"op", "text"}, {"delta", "part one"}},
      {{"op", "waitFor"}, {"command", "steer"}},
      {{"op", "toolStart"}, {"toolName", "bash"}},
      {{"op", "toolEnd"}},
      {{"op", "hostRequest"}, {"id", "hr-7"}, {"params", {{"path", "/tmp/a.png"}, {"kind", "image"}}}},
      {{"op", "waitFor"}, {"command", "host_response"}},
      {{"op", "pathChanged"}, {"to", "/s/new.jsonl"}},
      {{"op", "error"}, {"error", "rate limited"}},
      {{"op", "messageEnd"}, {"stopReason", "error"}, {"errorMessage", "overloaded"}},
      {{"op", "agentEnd"}},
  });
  base::Json script = {
      {"on",
       {{"prompt", turn},
        {"steer", {{{"op", "respond"}, {"data", {{"steered", "$MESSAGE"}}}}}},
        {"flush_memory", {{{"op", "respond"}, {"data", {{"written", 7}}}}}}}}};
  HostSessionPtr s = open(options(script));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Send(base::Background(), prompt("go")).ok());
  auto evs = takeUntil(*s->Events(), "message_update");
  evs = takeUntil(*s->Events(), "message_update");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Raw["assistantMessageEvent"]["delta"], "part one");

  // A steer and a memory flush from two threads while the turn runs.
  base::Result<Response> flushed = base::Error::New("unset");
  std::thread flusher([&] {
    Command c;
    c.Type = "flush_memory";
    flushed = s->Send(base::Background(), c);
  });
  Command steer = prompt("also this");
  steer.Data["streamingBehavior"] = "steer";
  auto steered = s->Send(base::Background(), steer);
  flusher.join();
  ASSERT_TRUE(steered.ok()) << steered.error().message();
  EXPECT_EQ(steered->Data["steered"], "also this");
  ASSERT_TRUE(flushed.ok()) << flushed.error().message();
  EXPECT_EQ(flushed->Data["written"], 7);

  evs = takeUntil(*s->Events(), "host_request");
  ASSERT_THAT(types(evs), ElementsAre("tool_execution_start", "tool_execution_end", "host_request"));
  Command answer;
  answer.ID = evs[2].Raw["id"].get<std::string>();
  answer.Type = "host_response";
  answer.Data = {{"success", true}, {"data", {{"messageId", "m1"}}}};
  EXPECT_FALSE(s->SendNoReply(base::Background(), answer));
  evs = takeUntil(*s->Events(), "agent_end");
  ASSERT_THAT(types(evs), ElementsAre("session_path_changed", "error", "message_end", "agent_end"));
  EXPECT_EQ(evs[2].Raw["message"]["errorMessage"], "overloaded");
  EXPECT_FALSE(s->Close());
  EXPECT_THAT(received(), ::testing::Contains("{\"data\":{\"messageId\":\"m1\"},\"id\":\"hr-7\",\"success\":true,"
                                              "\"type\":\"host_response\"}"));
}

TEST_F(LocalTest, FullEventQueueHoldsTheReaderWithoutLoss) {
  base::Json turn = base::Json::array({{{"op", "respond"}},
                                       {{"op", "burst"}, {"count", 1000}, {"event", {{"type", "tick"}}}},
                                       {{"op", "agentEnd"}}});
  HostSessionPtr s = open(options({{"on", {{"prompt", turn}}}}));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Send(base::Background(), prompt("x")).ok());
  // The reader fills the queue and then waits for room.
  for (int i = 0; i < 4000 && s->Events()->size() < 256; i++) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(s->Events()->size(), 256u);
  auto evs = takeUntil(*s->Events(), "agent_end");
  EXPECT_EQ(evs.size(), 1001u);
  EXPECT_FALSE(s->Close());
}

TEST_F(LocalTest, DeathMidTurnWithAGrandchildHoldingTheOutput) {
  // The agent answers, starts a child that keeps stdout and stderr open, and
  // dies. The exit is still recorded (after the reader's grace period), the
  // waiting Send fails with process_exited and the event queue ends.
  base::Json turn = base::Json::array({{{"op", "text"}, {"delta", "a"}},
                                       {{"op", "grandchild"}, {"ms", 15000}},
                                       {{"op", "stderr"}, {"text", "dying"}},
                                       {{"op", "exit"}, {"code", 1}}});
  HostSessionPtr s = open(options({{"on", {{"prompt", turn}}}}));
  ASSERT_TRUE(s);
  auto start = base::Clock::now();
  auto r = s->Send(base::Background(), prompt("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(FindTypedFailure(r.error())->Code(), "process_exited");
  EXPECT_THAT(r.error().message(), HasSubstr("dying"));
  auto evs = takeUntil(*s->Events(), "never");
  EXPECT_THAT(types(evs), ElementsAre("message_update"));
  EXPECT_LT(base::Clock::now() - start, 12s) << "must not wait for the grandchild";
  auto closed = s->Close();
  ASSERT_TRUE(closed);
  EXPECT_EQ(FindTypedFailure(closed)->Code(), "process_exited");
}

#if PARLEY_HAVE_PROC_FS && PARLEY_HAVE_F_GETPIPE_SZ
// True once the standard-input pipe of process pid holds a full pipe buffer.
bool pipeFull(int pid) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int size = ::fcntl(fd, F_GETPIPE_SZ);
  int queued = 0;
  for (int i = 0; i < 4000; i++) {
    if (::ioctl(fd, FIONREAD, &queued) == 0 && size > 0 && queued >= size) break;
    std::this_thread::sleep_for(5ms);
  }
  ::close(fd);
  return size > 0 && queued >= size;
}
#endif

// The agent gets its standard streams and nothing else of the gateway, not
// even descriptors opened without close-on-exec (as libcurl opens its
// sockets); all it holds besides is its own record file.
TEST_F(LocalTest, AgentHasOnlyItsStandardStreams) {
#if PARLEY_HAVE_PROC_FS
  int plain[2];
  ASSERT_EQ(::pipe(plain), 0);
  base::UniqueFd plain_r(plain[0]), plain_w(plain[1]);
  base::UniqueFd sock(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(sock.valid());
  HostSessionPtr s = open(options({}));
  ASSERT_TRUE(s);
  const std::string fd_dir = "/proc/" + std::to_string(record()[0]["pid"].get<int>()) + "/fd";
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator(fd_dir)) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == recordPath) continue;
    fds.insert(std::stoi(e.path().filename()));
  }
  EXPECT_EQ(fds, (std::set<int>{0, 1, 2}));
  EXPECT_FALSE(s->Close());
#else
  GTEST_SKIP() << "lists the agent's descriptors through the Linux process file system";
#endif
}

TEST_F(LocalTest, CloseIsNotHeldUpByAStuckWriteAndRunsOnce) {
#if !(PARLEY_HAVE_PROC_FS && PARLEY_HAVE_F_GETPIPE_SZ)
  GTEST_SKIP() << "tells a full pipe by its capacity, which only Linux reports";
#else
  // The agent stops reading; a large prompt fills the pipe and its write
  // blocks. Close must still finish (kill after the close timeout), the stuck
  // Send must return, and concurrent Close calls share one result.
  base::Json script = {{"on", {{"flush_memory", {{{"op", "hang"}}}}}}};
  Options o = options(script);
  o.CloseTimeout = 300ms;
  HostSessionPtr s = open(o);
  ASSERT_TRUE(s);
  Command flush;
  flush.Type = "flush_memory";
  ASSERT_FALSE(s->SendNoReply(base::Background(), flush));
  base::Error sendErr;
  std::thread sender([&] { sendErr = s->Send(base::Background(), prompt(std::string(4 << 20, 'a'))).error(); });
  // Wait until the agent has taken the flush and so will read nothing more.
  for (int i = 0; i < 2000 && received().size() < 2; i++) std::this_thread::sleep_for(5ms);
  // The large write is blocked once the agent's input pipe is full.
  ASSERT_TRUE(pipeFull(record()[0]["pid"].get<int>()));
  base::Error e1, e2;
  std::thread closer([&] { e1 = s->Close(); });
  e2 = s->Close();
  closer.join();
  sender.join();
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1, e2);
  EXPECT_EQ(FindTypedFailure(e1)->Code(), "shutdown_timeout");
  ASSERT_TRUE(sendErr);
  auto tf = FindTypedFailure(sendErr);
  ASSERT_NE(tf, nullptr);
  EXPECT_EQ(tf->Recoverability(), "restart_session") << sendErr.message();
#endif
}

TEST_F(LocalTest, DebugCopyOfTheAgentOutput) {
  const std::string tee = dir + "/tee.log";
  ::setenv("PARLEYD_DEBUG_AGENT_STDOUT", tee.c_str(), 1);
  HostSessionPtr s = open(options({{"sessionFile", "/s/x.jsonl"}}), "/s/req.jsonl");
  ::unsetenv("PARLEYD_DEBUG_AGENT_STDOUT");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Send(base::Background(), prompt("x")).ok());
  takeUntil(*s->Events(), "agent_end");
  EXPECT_FALSE(s->Close());
  s.reset();  // joins the reader, which closes the copy
  struct stat st {};
  ASSERT_EQ(::stat(tee.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readAll(tee), "\n=== session opened: cwd=" + dir + " sessionPath=/s/req.jsonl pid=" +
                              std::to_string(::getpid()) +
                              " ===\n"
                              "{\"command\":\"get_state\",\"data\":{\"sessionFile\":\"/s/x.jsonl\"},\"id\":\"im-1\","
                              "\"success\":true,\"type\":\"response\"}\n"
                              "{\"command\":\"prompt\",\"id\":\"im-2\",\"success\":true,\"type\":\"response\"}\n"
                              "{\"type\":\"agent_end\"}\n");

  ::setenv("PARLEYD_DEBUG_AGENT_STDOUT", (dir + "/missing/tee.log").c_str(), 1);
  ::testing::internal::CaptureStderr();
  HostSessionPtr s2 = open(options(base::Json::object()));
  ::unsetenv("PARLEYD_DEBUG_AGENT_STDOUT");
  ASSERT_TRUE(s2);
  EXPECT_FALSE(s2->Close());
  s2.reset();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), StartsWith("parleyd debug tee open failed: open " + dir));
}

TEST_F(LocalTest, PoolOverRealAgents) {
  // Standalone shape: a new session is keyed by the file the agent reports
  // and reused; host shape: release ends the process at once.
  Options o = options({{"sessionFile", dir + "/reported.jsonl"}});
  ProcessPool pool(New(o), 2);
  auto a = pool.Acquire(base::Background(), dir, "");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(pool.Stats().SessionPaths, std::vector<std::string>{dir + "/reported.jsonl"});
  a->Release();
  auto again = pool.Acquire(base::Background(), dir, dir + "/reported.jsonl");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Session, a->Session);

  pool.SetCloseOnIdle(true);
  again->Release();
  EXPECT_EQ(pool.Stats().Size, 0);
  auto r = a->Session->Send(base::Background(), prompt("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(FindTypedFailure(r.error())->Code(), "client_closed");
  EXPECT_FALSE(pool.Shutdown(base::Background()));
  EXPECT_EQ(received().back(), "{\"id\":\"im-close-abort\",\"type\":\"abort\"}");
}

}  // namespace
}  // namespace parleyd::hostclient::local
