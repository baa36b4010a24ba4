#include "farhand/proc/proc_tasks.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "farhand/protocol/protocol.h"
#include "farhand/server/workers.h"
#include "farhand/proc/proc_methods.h"
#include "farhand/os/proc_stat.h"
#include "testing/farhand_fakeproc/fake_proc.h"

extern char** environ;

namespace farhand::server {
namespace {

using base::Json;
using base::OJson;
namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TaskIdTest, Pattern) {
  struct Case {
    const char* id;
    bool ok;
  } cases[] = {{"abcdefgh", true},  {"0123456789abcdef", true}, {"abcdefg", false},
               {"ABCDEFGH", false}, {"abcd-efgh", false},       {"a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6", true},
               {"a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6e", false}, {"", false}, {"../../etc", false}};
  for (const Case& c : cases) EXPECT_EQ(ValidTaskId(c.id), c.ok) << c.id;
}

TEST(CompleteUtf8PrefixTest, CutsOnlyIncompleteTrailingCharacters) {
  struct Case {
    std::string data;
    size_t want;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\xC3\xA9", 3},           // complete é
      {"a\xC3", 1},               // first byte of é
      {"a\xE2\x82", 1},           // two of three bytes of €
      {"a\xE2\x82\xAC", 4},       // complete €
      {"\xF0\x9F\x98", 0},        // three of four bytes of an emoji
      {"a\xFF", 2},               // invalid byte: nothing can complete it
      {"a\x80", 2},               // stray continuation byte
      {"a\xE0\x80", 3},           // E0 80 can never become valid
      {"a\xED\xA0", 3},           // a surrogate: never valid
      {"a\xC3\xA9\xA9", 4},       // extra continuation byte: invalid, kept
  };
  for (const Case& c : cases) EXPECT_EQ(CompleteUtf8Prefix(c.data), c.want) << base::EncodeJSON(OJson(c.data));
}

class TasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("FARHAND_TASK_TEST_VAR", "inherited", 1);
    work_ = state_.path() + "/work";
    fs::create_directories(work_);
    Reopen();
  }

  // A fresh table over the same state directory, as a later helper has.
  void Reopen() {
    table_.clear();
    TaskOptions o;
    o.now_ms = [this] { return now_ms_.load(); };
    o.read_poll_interval = std::chrono::milliseconds(5);
    o.max_read_wait = std::chrono::milliseconds(300);
    o.kill_checks = 10;
    o.kill_interval = std::chrono::milliseconds(20);
    RegisterProcMethods(table_, state_.path() + "/state", &pool_, o);
  }

  MethodResult Call(const std::string& method, const Json& params) { return CallForTest(table_, method, params); }
  OJson Ok(const std::string& method, const Json& params) {
    MethodResult r = Call(method, params);
    EXPECT_TRUE(r.ok()) << method << ": " << r.error().message();
    return r.ok() ? *r : OJson();
  }
  protocol::Error Fail(const std::string& method, const Json& params) {
    MethodResult r = Call(method, params);
    EXPECT_FALSE(r.ok()) << method << " succeeded: " << (r.ok() ? base::EncodeJSON(*r) : "");
    return r.ok() ? protocol::Error{} : protocol::ToProtocolError(r.error());
  }

  std::string Spawn(const std::string& command, Json env = Json::object()) {
    env["SHELL"] = "/bin/sh";
    OJson st = Ok("proc.spawn", Json{{"command", command}, {"cwd", work_}, {"env", env}});
    return st.value("id", "");
  }
  OJson Status(const std::string& id) { return Ok("proc.status", Json{{"id", id}}); }
  OJson WaitNotLive(const std::string& id) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    OJson st = Status(id);
    while (st.value("state", "") == "live" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      st = Status(id);
    }
    return st;
  }
  // Reads until the output holds `want` (or the task ends).
  std::string ReadUntil(const std::string& id, const std::string& want) {
    std::string out;
    int64_t offset = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (out.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      OJson r = Ok("proc.read", Json{{"id", id}, {"offset", offset}, {"waitMs", 1000}});
      out += r.value("data", "");
      offset = r.value("nextOffset", int64_t{0});
      if (r["status"].value("state", "") != "live" && r.value("data", "").empty()) break;
    }
    return out;
  }
  std::string TaskDir(const std::string& id) { return state_.path() + "/state/tasks/" + id; }

  WorkerPool pool_{2};
  fakeproc::ScratchDir state_;
  std::string work_;
  std::atomic<int64_t> now_ms_{1700000000123};
  MethodTable table_;
};

TEST_F(TasksTest, SpawnRejectsBadParameters) {
  std::string file = work_ + "/plain";
  std::ofstream(file) << "x";
  struct Case {
    Json params;
    std::string code;
    std::string message;  // exact, or a prefix when ending in "*"
  } cases[] = {
      {Json{{"command", "   "}, {"cwd", work_}}, "EINVAL", "command is required"},
      {Json{{"cwd", work_}}, "EINVAL", "command is required"},
      {Json{{"command", "true"}, {"cwd", "rel/dir"}}, "EINVAL", "path must be absolute: rel/dir"},
      {Json{{"command", "true"}}, "EINVAL", "path must be absolute: "},
      {Json{{"command", "true"}, {"cwd", file}}, "ENOENT", "working directory does not exist: " + file},
      {Json{{"command", "true"}, {"cwd", work_ + "/missing"}}, "ENOENT", "working directory does not exist: " + work_ + "/missing"},
      {Json{{"command", std::string("echo a\0b", 8)}, {"cwd", work_}}, "EINVAL", "invalid params: *"},
      {Json{{"command", "true"}, {"cwd", work_ + std::string("\0/x", 3)}}, "EINVAL", "invalid params: *"},
      {Json{{"command", "true"}, {"cwd", work_}, {"env", {{"A", std::string("b\0c", 3)}}}}, "EINVAL", "invalid params: *"},
      {Json{{"command", "true"}, {"cwd", work_}, {"env", {{std::string("A\0B", 3), "c"}}}}, "EINVAL", "invalid params: *"},
      {Json{{"command", 5}, {"cwd", work_}}, "EINVAL", "invalid params: *"},
      {Json("command"), "EINVAL", "invalid params: *"},
  };
  for (const Case& c : cases) {
    protocol::Error e = Fail("proc.spawn", c.params);
    EXPECT_EQ(e.Code, c.code) << c.params.dump();
    if (!c.message.empty() && c.message.back() == '*') {
      EXPECT_EQ(e.Message.rfind(c.message.substr(0, c.message.size() - 1), 0), 0u) << e.Message;
    } else {
      EXPECT_EQ(e.Message, c.message) << c.params.dump();
    }
  }
  // Nothing was left behind by the refused requests.
  EXPECT_FALSE(fs::exists(state_.path() + "/state/tasks"));
}

TEST_F(TasksTest, IdIsCheckedBeforeTheDisk) {
  for (const std::string method : {"proc.status", "proc.read", "proc.kill", "proc.remove"}) {
    for (const std::string id : {"ABCDEFGH", "abc", "", "abcdefgh/.."}) {
      protocol::Error e = Fail(method, Json{{"id", id}});
      EXPECT_EQ(e.Code, "EINVAL") << method << " " << id;
      EXPECT_EQ(e.Message, "invalid task id") << method << " " << id;
    }
    protocol::Error e = Fail(method, Json{{"id", "abcdefgh"}});
    EXPECT_EQ(e.Code, "ENOENT") << method;
  }
  // A directory whose metadata does not decode is an EIO.
  fs::create_directories(TaskDir("badmeta1"));
  std::ofstream(TaskDir("badmeta1") + "/meta.json") << "{\"pid\":\"x\"}";
  EXPECT_EQ(Fail("proc.status", Json{{"id", "badmeta1"}}).Code, "EIO");
}

TEST_F(TasksTest, ExitCodesAndTaskFiles) {
  now_ms_ = 1700000000999;
  std::string failing = Spawn("echo out; echo err >&2; exit 3");
  ASSERT_EQ(failing.size(), 16u);
  std::string ok = Spawn("true");

  OJson st = WaitNotLive(failing);
  EXPECT_EQ(st.value("state", ""), "exited");
  EXPECT_EQ(st.value("exitCode", -1), 3);
  EXPECT_EQ(st.value("outputSize", 0), 8);
  OJson ok_st = WaitNotLive(ok);
  EXPECT_EQ(ok_st.value("state", ""), "exited");
  ASSERT_TRUE(ok_st.contains("exitCode"));
  EXPECT_EQ(ok_st.value("exitCode", -1), 0);

  // Key order of the answer and of meta.json.
  std::vector<std::string> keys;
  for (auto it = st.begin(); it != st.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "command", "cwd", "pid", "startedMs", "state", "exitCode", "outputSize"}));
  std::string dir = TaskDir(failing);
  EXPECT_EQ(Slurp(dir + "/meta.json"),
            R"({"id":")" + failing + R"(","command":"echo out; echo err \u003e\u00262; exit 3","cwd":")" + work_ +
                R"(","pid":)" + std::to_string(st.value("pid", 0)) + R"(,"startedMs":1700000000999})");
  EXPECT_EQ(Slurp(dir + "/exit"), "3");
  EXPECT_EQ(Slurp(dir + "/output.log"), "out\nerr\n");
  EXPECT_FALSE(fs::exists(dir + "/exit.tmp"));
  EXPECT_FALSE(fs::exists(dir + "/meta.json.tmp"));
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir + "/output.log").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir + "/meta.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(TasksTest, RunsTheWrapperScriptInTheLoginShell) {
  std::string id = Spawn("echo \"$FARHAND_TASK_TEST_VAR $EXTRA $PWD\"; sleep 30", Json{{"FARHAND_TASK_TEST_VAR", "override"}, {"EXTRA", "x"}});
  EXPECT_EQ(ReadUntil(id, "\n"), "override x " + work_ + "\n");
  OJson st = Status(id);
  ASSERT_EQ(st.value("state", ""), "live");
  std::string pid = std::to_string(st.value("pid", 0));
  std::string cmdline = Slurp("/proc/" + pid + "/cmdline");
  std::string want = std::string("/bin/sh\0-c\0", 11) +
                     "\"${SHELL:-/bin/sh}\" -l -c \"$1\"\ncode=$?\n"
                     "printf %s \"$code\" > \"$2.tmp\" && \"$3\" -f \"$2.tmp\" \"$2\"\nexit \"$code\"" +
                     std::string("\0orlix-task\0", 12) + "echo \"$FARHAND_TASK_TEST_VAR $EXTRA $PWD\"; sleep 30" +
                     std::string(1, '\0') + TaskDir(id) + "/exit" + std::string(1, '\0');
  // The last argument is mv's absolute path.
  ASSERT_GT(cmdline.size(), want.size());
  EXPECT_EQ(cmdline.substr(0, want.size()), want);
  std::string mv = cmdline.substr(want.size(), cmdline.size() - want.size() - 1);
  EXPECT_EQ(mv[0], '/') << mv;
  EXPECT_EQ(mv.substr(mv.size() - 3), "/mv") << mv;
  // The wrapper leads its own session and group.
  std::optional<std::string> stat = ReadSmallFile("/proc/" + pid + "/stat");
  ASSERT_TRUE(stat);
  std::vector<std::string_view> f = StatFieldsAfterName(*stat);
  EXPECT_EQ(f[2], pid);
  EXPECT_EQ(f[3], pid);
  Ok("proc.kill", Json{{"id", id}});
}

TEST_F(TasksTest, ReadChunksAtCharacterBoundaries) {
  // "h" "é" "llo" with é two bytes; the task has ended, yet a full chunk may
  // be followed by more bytes, so a split character is left for the next read.
  std::string id = Spawn("printf 'h\\303\\251llo \\342\\202\\254'");
  WaitNotLive(id);
  struct Step {
    int64_t offset, max_bytes;
    std::string data;
    int64_t next;
  } steps[] = {
      {0, 2, "h", 1},            // would split é
      {1, 2, "\xC3\xA9", 3},     // é whole
      {3, 3, "llo", 6},
      // Chunk smaller than the character: the bytes as they are, which the
      // wire's JSON shows as one replacement character each.
      {7, 2, "\xEF\xBF\xBD\xEF\xBF\xBD", 9},
      {6, 2, " ", 7},            // cut before €
      {7, 0, "\xE2\x82\xAC", 10},  // maxBytes 0 means up to 1 MiB
      {10, 0, "", 10},
      {100, 5, "", 100},
  };
  for (const Step& s : steps) {
    OJson r = Ok("proc.read", Json{{"id", id}, {"offset", s.offset}, {"maxBytes", s.max_bytes}});
    EXPECT_EQ(r.value("data", "?"), s.data) << s.offset << "/" << s.max_bytes;
    EXPECT_EQ(r.value("nextOffset", int64_t{-1}), s.next) << s.offset << "/" << s.max_bytes;
    EXPECT_EQ(r["status"].value("state", ""), "exited");
  }
  protocol::Error e = Fail("proc.read", Json{{"id", id}, {"offset", -1}});
  EXPECT_EQ(e.Code, "EIO");
  // A missing log reads as empty.
  fs::remove(TaskDir(id) + "/output.log");
  OJson r = Ok("proc.read", Json{{"id", id}, {"offset", 0}});
  EXPECT_EQ(r.value("data", "?"), "");
  EXPECT_EQ(r["status"].value("outputSize", -1), 0);
}

TEST_F(TasksTest, ReadWaitsForTheRestOfASplitCharacter) {
  std::string id = Spawn("printf 'a\\342\\202'; sleep 0.3; printf '\\254'; sleep 30");
  // While the task lives, "a" is handed out without the start of "€" ...
  EXPECT_EQ(ReadUntil(id, "a"), "a");
  // ... and the next read waits until the character is whole.
  OJson r = Ok("proc.read", Json{{"id", id}, {"offset", 1}, {"waitMs", 250}});
  std::string data = r.value("data", "");
  if (data.empty()) r = Ok("proc.read", Json{{"id", id}, {"offset", 1}, {"waitMs", 5000}});
  EXPECT_EQ(r.value("data", ""), "\xE2\x82\xAC");
  EXPECT_EQ(r.value("nextOffset", 0), 4);
  Ok("proc.kill", Json{{"id", id}});
}

TEST_F(TasksTest, ReadWaitIsBoundedAndEndsWithTheTask) {
  std::string id = Spawn("sleep 30");
  auto start = std::chrono::steady_clock::now();
  OJson r = Ok("proc.read", Json{{"id", id}, {"offset", 0}, {"waitMs", 60000}});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.value("data", "?"), "");
  EXPECT_EQ(r.value("nextOffset", -1), 0);
  EXPECT_EQ(r["status"].value("state", ""), "live");
  // The cap (300 ms here, 30 s in production) applies, not the 60 s asked for.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(20));
  Ok("proc.kill", Json{{"id", id}});
  r = Ok("proc.read", Json{{"id", id}, {"offset", 0}, {"waitMs", 60000}});
  EXPECT_NE(r["status"].value("state", ""), "live");
}

TEST_F(TasksTest, KillEscalatesAndRemoveFollows) {
  std::string id = Spawn("trap '' TERM; echo ready; sleep 30");
  ASSERT_EQ(ReadUntil(id, "ready"), "ready\n");
  protocol::Error e = Fail("proc.remove", Json{{"id", id}});
  EXPECT_EQ(e.Code, "ECONFLICT");
  EXPECT_EQ(e.Message, "task is still running; kill it first");

  OJson st = Ok("proc.kill", Json{{"id", id}});
  EXPECT_EQ(st.value("state", ""), "unverifiable");
  EXPECT_FALSE(st.contains("exitCode"));
  // Killing again leaves the task alone and answers its status.
  EXPECT_EQ(Ok("proc.kill", Json{{"id", id}}).value("state", ""), "unverifiable");

  EXPECT_EQ(base::EncodeJSON(Ok("proc.remove", Json{{"id", id}})), "{}");
  EXPECT_FALSE(fs::exists(TaskDir(id)));
  EXPECT_EQ(Fail("proc.status", Json{{"id", id}}).Code, "ENOENT");
  EXPECT_EQ(base::EncodeJSON(Ok("proc.list", Json())), R"({"tasks":[]})");
}

TEST_F(TasksTest, ListSortsByStartAndSkipsStrays) {
  EXPECT_EQ(base::EncodeJSON(Ok("proc.list", Json())), R"({"tasks":[]})");
  now_ms_ = 3000;
  std::string late = Spawn("true");
  now_ms_ = 1000;
  std::string early = Spawn("true");
  WaitNotLive(late);
  WaitNotLive(early);
  fs::create_directories(TaskDir("nometa00"));
  std::ofstream(state_.path() + "/state/tasks/stray-file") << "x";
  OJson list = Ok("proc.list", Json::object());
  ASSERT_EQ(list["tasks"].size(), 2u);
  EXPECT_EQ(list["tasks"][0].value("id", ""), early);
  EXPECT_EQ(list["tasks"][1].value("id", ""), late);
  EXPECT_EQ(Fail("proc.list", Json::array()).Code, "EINVAL");
}

TEST_F(TasksTest, TasksOutliveTheirManager) {
  std::string done = Spawn("echo finished; exit 4");
  std::string running = Spawn("echo hello; sleep 30");
  ASSERT_EQ(ReadUntil(running, "hello"), "hello\n");
  WaitNotLive(done);
  int64_t pid = Status(running).value("pid", int64_t{0});

  Reopen();  // the first manager is gone; a new one finds the tasks on disk

  OJson list = Ok("proc.list", Json());
  ASSERT_EQ(list["tasks"].size(), 2u);
  OJson st = Status(done);
  EXPECT_EQ(st.value("state", ""), "exited");
  EXPECT_EQ(st.value("exitCode", 0), 4);
  EXPECT_EQ(Ok("proc.read", Json{{"id", running}}).value("data", ""), "hello\n");
  EXPECT_EQ(Status(running).value("state", ""), "live");
  EXPECT_NE(Ok("proc.kill", Json{{"id", running}}).value("state", ""), "live");
  Ok("proc.remove", Json{{"id", running}});
  Ok("proc.remove", Json{{"id", done}});
  // The old manager's reaper is gone; collect its child here.
  ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
}

// A pid in meta.json that now names an unrelated process (the pid was reused
// after the task ended) must not make the task live or let it be signalled.
TEST_F(TasksTest, ReusedPidIsNotTheTask) {
  // The stranger leads a process group of its own, as a task wrapper would.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t stranger = -1;
  const char* argv[] = {"/bin/sleep", "30", nullptr};
  ASSERT_EQ(::posix_spawn(&stranger, "/bin/sleep", nullptr, &attr, const_cast<char**>(argv), environ), 0);
  posix_spawnattr_destroy(&attr);

  std::string identity = ProcessIdentity("/proc", stranger);
  ASSERT_FALSE(identity.empty());
  struct Case {
    const char* id;
    std::optional<std::string> identity;  // nullopt: no identity file
    std::string want;
  } cases[] = {
      // Written before identities existed: the living group decides.
      {"legacy01", std::nullopt, "live"},
      {"reused02", "1 " + identity.substr(identity.find(' ') + 1), "unverifiable"},  // other start time
      {"reused03", identity.substr(0, identity.find(' ')) + " other-boot", "unverifiable"},
      {"matching", identity, "live"},
  };
  for (const Case& c : cases) {
    fs::create_directories(TaskDir(c.id));
    std::ofstream(TaskDir(c.id) + "/meta.json")
        << R"({"id":")" << c.id << R"(","command":"sleep 30","cwd":"/","pid":)" << stranger << R"(,"startedMs":5})";
    if (c.identity) std::ofstream(TaskDir(c.id) + "/identity") << *c.identity;
    EXPECT_EQ(Status(c.id).value("state", ""), c.want) << c.id;
  }
  for (const char* id : {"reused02", "reused03"}) {
    EXPECT_EQ(Ok("proc.kill", Json{{"id", id}}).value("state", ""), "unverifiable") << id;
    EXPECT_EQ(::kill(stranger, 0), 0) << "stranger signalled through " << id;
    Ok("proc.remove", Json{{"id", id}});
  }
  EXPECT_EQ(Fail("proc.remove", Json{{"id", "legacy01"}}).Code, "ECONFLICT");
  EXPECT_EQ(Fail("proc.remove", Json{{"id", "matching"}}).Code, "ECONFLICT");
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
  EXPECT_EQ(Status("matching").value("state", ""), "unverifiable");
  EXPECT_EQ(Status("legacy01").value("state", ""), "unverifiable");
}

// The wrapper may end while the command's process group lives on: a command
// that leaves a child running in the background, or a wrapper killed from
// outside. The task is live until the group has gone, whatever the exit file
// says; it can be killed, and it cannot be removed before.
TEST_F(TasksTest, TaskIsLiveWhileItsGroupLivesOn) {
  struct Case {
    const char* name;
    const char* command;
    bool kill_wrapper;
  } cases[] = {
      {"background child", "sleep 30 & echo started", false},
      {"wrapper killed", "echo started; sleep 30", true},
  };
  for (const Case& c : cases) {
    std::string id = Spawn(c.command);
    ASSERT_EQ(ReadUntil(id, "started"), "started\n") << c.name;
    int64_t pid = Status(id).value("pid", int64_t{0});
    if (c.kill_wrapper) {
      ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    }
    // Wait until no process holds the wrapper's pid any more (reaped).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ProcessIdentity("/proc", static_cast<pid_t>(pid)).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(ProcessIdentity("/proc", static_cast<pid_t>(pid)).empty()) << c.name;
    OJson st = Status(id);
    EXPECT_EQ(st.value("state", ""), "live") << c.name;
    EXPECT_FALSE(st.contains("exitCode")) << c.name;
    EXPECT_EQ(Fail("proc.remove", Json{{"id", id}}).Code, "ECONFLICT") << c.name;
    st = Ok("proc.kill", Json{{"id", id}});
    EXPECT_NE(st.value("state", ""), "live") << c.name;
    Ok("proc.remove", Json{{"id", id}});
  }
}

// The wrapper's own commands do not depend on the PATH given to the command.
TEST_F(TasksTest, ExitCodeIsRecordedWithAnEmptyPath) {
  std::string id = Spawn("exit 5", Json{{"PATH", ""}});
  OJson st = WaitNotLive(id);
  EXPECT_EQ(st.value("state", ""), "exited");
  EXPECT_EQ(st.value("exitCode", -1), 5);
  EXPECT_FALSE(fs::exists(TaskDir(id) + "/exit.tmp"));
}

}  // namespace
}  // namespace farhand::server
