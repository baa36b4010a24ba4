#include "farhand/pty/pty_methods.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "farhand/protocol/protocol.h"
#include "farhand/server/codec.h"
#include "farhand/os/proc_stat.h"
#include "testing/farhand_fakeproc/fake_proc.h"

namespace farhand::server {
namespace {

using base::Json;
using base::OJson;

struct Note {
  std::string method;
  OJson params;
};

class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = RegisterPtyMethods(table_, [this](const std::string& method, OJson params) {
      std::unique_lock<std::mutex> lock(mu_);
      gate_cv_.wait(lock, [&] { return !gate_closed_; });
      notes_.push_back(Note{method, std::move(params)});
      cv_.notify_all();
    });
  }
  void TearDown() override {
    OpenGate();
    table_.clear();
    manager_.reset();  // ends and joins every session
  }

  MethodResult Call(const std::string& method, const Json& params) { return CallForTest(table_, method, params); }
  OJson Ok(const std::string& method, const Json& params) {
    MethodResult r = Call(method, params);
    EXPECT_TRUE(r.ok()) << method << ": " << r.error().message();
    return r.ok() ? *r : OJson();
  }
  protocol::Error Fail(const std::string& method, const Json& params) {
    MethodResult r = Call(method, params);
    EXPECT_FALSE(r.ok()) << method;
    return r.ok() ? protocol::Error{} : protocol::ToProtocolError(r.error());
  }

  std::string Open(Json params = Json::object()) {
    if (!params.contains("cwd")) params["cwd"] = dir_.path();
    if (!params.contains("shell")) params["shell"] = "/bin/sh";
    return Ok("pty.open", params).value("id", "");
  }
  void Type(const std::string& id, const std::string& text) {
    Ok("pty.write", Json{{"id", id}, {"dataB64", Base64Encode(text)}});
  }

  // Terminal output of a session so far, decoded.
  std::string OutputLocked(const std::string& id) {
    std::string out;
    for (const Note& n : notes_) {
      if (n.method == "pty.data" && n.params.value("id", "") == id) {
        out += Base64Decode(n.params.value("dataB64", "")).value_or("<bad base64>");
      }
    }
    return out;
  }
  bool WaitOutput(const std::string& id, const std::string& want) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20),
                        [&] { return OutputLocked(id).find(want) != std::string::npos; });
  }
  // Waits for the session's "pty.exit"; returns its exit code (or -100).
  int WaitExit(const std::string& id) {
    std::unique_lock<std::mutex> lock(mu_);
    int code = -100;
    cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const Note& n : notes_) {
        if (n.method == "pty.exit" && n.params.value("id", "") == id) {
          code = n.params.value("exitCode", -100);
          return true;
        }
      }
      return false;
    });
    return code;
  }
  std::vector<Note> NotesOf(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Note> out;
    for (const Note& n : notes_) {
      if (n.params.value("id", "") == id) out.push_back(n);
    }
    return out;
  }
  void CloseGate() {
    std::lock_guard<std::mutex> lock(mu_);
    gate_closed_ = true;
  }
  void OpenGate() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      gate_closed_ = false;
    }
    gate_cv_.notify_all();
  }

  fakeproc::ScratchDir dir_;
  MethodTable table_;
  std::shared_ptr<PtyManager> manager_;
  std::mutex mu_;
  std::condition_variable cv_, gate_cv_;
  bool gate_closed_ = false;
  std::vector<Note> notes_;
};

TEST_F(PtyTest, OpenRejectsBadParameters) {
  std::string file = dir_.path() + "/plain";
  std::ofstream(file) << "x";
  struct Case {
    Json params;
    std::string code, message;  // message ending in "*" is a prefix
  } cases[] = {
      {Json::object(), "EINVAL", "cwd is required"},
      {Json{{"cwd", dir_.path() + "/missing"}}, "ENOENT", "cwd not found: " + dir_.path() + "/missing"},
      {Json{{"cwd", file}}, "EINVAL", "cwd is not a directory: " + file},
      {Json{{"cwd", dir_.path()}, {"cols", 70000}}, "EINVAL", "invalid params: *"},
      {Json{{"cwd", dir_.path()}, {"rows", -1}}, "EINVAL", "invalid params: *"},
      {Json{{"cwd", dir_.path()}, {"shell", std::string("/bin/sh\0x", 9)}}, "EINVAL", "invalid params: *"},
      {Json{{"cwd", dir_.path()}, {"env", {{"A", std::string("\0", 1)}}}}, "EINVAL", "invalid params: *"},
      {Json{{"cwd", dir_.path()}, {"term", std::string("xterm\0", 6)}}, "EINVAL", "invalid params: *"},
      {Json{{"cwd", dir_.path()}, {"shell", "/nonexistent/shell"}}, "EIO", "cannot start pty: *"},
      {Json::array(), "EINVAL", "invalid params: *"},
  };
  for (const Case& c : cases) {
    protocol::Error e = Fail("pty.open", c.params);
    EXPECT_EQ(e.Code, c.code) << c.params.dump();
    if (c.message.back() == '*') {
      EXPECT_EQ(e.Message.rfind(c.message.substr(0, c.message.size() - 1), 0), 0u) << e.Message;
    } else {
      EXPECT_EQ(e.Message, c.message);
    }
  }
  EXPECT_EQ(base::EncodeJSON(Ok("pty.list", Json())), R"({"sessions":[]})");
}

TEST_F(PtyTest, UnknownSessions) {
  for (const std::string method : {"pty.write", "pty.resize", "pty.close"}) {
    protocol::Error e = Fail(method, Json{{"id", "pty-99"}, {"dataB64", ""}});
    EXPECT_EQ(e.Code, "ENOENT") << method;
    EXPECT_EQ(e.Message, "unknown pty: pty-99") << method;
  }
}

TEST_F(PtyTest, WindowSizeTermAndExitCode) {
  std::string id = Open(Json{{"cols", 0}, {"rows", 0}});
  EXPECT_EQ(id, "pty-1");
  OJson list = Ok("pty.list", Json());
  ASSERT_EQ(list["sessions"].size(), 1u);
  EXPECT_EQ(list["sessions"][0].value("id", ""), "pty-1");
  EXPECT_GT(list["sessions"][0].value("pid", 0), 1);

  EXPECT_EQ(Fail("pty.write", Json{{"id", id}, {"dataB64", "not base64!"}}).Message, "dataB64 is not base64");
  Type(id, "echo \"S=$(stty size) T=$TERM C=$COLORTERM\"\n");
  EXPECT_TRUE(WaitOutput(id, "S=24 80 T=xterm-256color C=truecolor"));
  Ok("pty.resize", Json{{"id", id}, {"cols", 5000}, {"rows", 30}});
  Type(id, "echo \"R=$(stty size)\"\n");
  EXPECT_TRUE(WaitOutput(id, "R=30 1000"));
  Type(id, "printf 'last words\\n'; exit 7\n");
  EXPECT_EQ(WaitExit(id), 7);

  // Everything the shell printed came before "pty.exit", which is the last.
  std::vector<Note> notes = NotesOf(id);
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back().method, "pty.exit");
  {
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_NE(OutputLocked(id).find("last words"), std::string::npos);
  }
  for (const Note& n : notes) EXPECT_NE(n.method, "pty.error");
  EXPECT_EQ(base::EncodeJSON(notes.back().params), R"({"id":"pty-1","exitCode":7})");

  EXPECT_EQ(Fail("pty.write", Json{{"id", id}, {"dataB64", "eA=="}}).Message, "unknown pty: pty-1");
  // Ids are never reused.
  EXPECT_EQ(Open(), "pty-2");
}

TEST_F(PtyTest, EnvironmentOverridesTerm) {
  std::string id = Open(Json{{"cols", 5000}, {"rows", 5000}, {"term", "screen"},
                             {"env", {{"TERM", "vt100"}, {"FARHAND_X", "y"}}}});
  Type(id, "echo \"S=$(stty size) T=$TERM X=$FARHAND_X\"; exit\n");
  EXPECT_TRUE(WaitOutput(id, "S=1000 1000 T=vt100 X=y"));
  EXPECT_EQ(WaitExit(id), 0);
}

TEST_F(PtyTest, ShellKilledBySignalExitsMinusOne) {
  std::string id = Open();
  Type(id, "kill -9 $$\n");
  EXPECT_EQ(WaitExit(id), -1);
}

TEST_F(PtyTest, CloseEndsTheSessionWithoutError) {
  std::string id = Open();
  Type(id, "echo started\n");
  ASSERT_TRUE(WaitOutput(id, "started"));
  EXPECT_EQ(base::EncodeJSON(Ok("pty.close", Json{{"id", id}})), "{}");
  WaitExit(id);
  std::vector<Note> notes = NotesOf(id);
  EXPECT_EQ(notes.back().method, "pty.exit");
  for (const Note& n : notes) EXPECT_NE(n.method, "pty.error");
  EXPECT_EQ(Fail("pty.close", Json{{"id", id}}).Code, "ENOENT");
  EXPECT_EQ(base::EncodeJSON(Ok("pty.list", Json())), R"({"sessions":[]})");
}

TEST_F(PtyTest, SlowClientLosesOldestOutput) {
  std::string id = Open();
  pid_t shell = Ok("pty.list", Json())["sessions"][0].value("pid", 0);
  // Hold the sink so the queue fills while the shell floods the terminal;
  // the shell stays unreaped until every queued chunk has been sent.
  CloseGate();
  Type(id, "head -c 3000000 /dev/zero | tr '\\000' x; exit 0\n");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::optional<ProcStat> st = ReadProcStat("/proc", shell);
    if (!st || st->zombie() || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  OpenGate();
  EXPECT_EQ(WaitExit(id), 0);
  int64_t dropped = 0;
  size_t data = 0;
  for (const Note& n : NotesOf(id)) {
    if (n.method != "pty.data") continue;
    data += Base64Decode(n.params.value("dataB64", "")).value_or("").size();
    if (n.params.contains("dropped")) {
      EXPECT_GT(n.params.value("dropped", int64_t{0}), 0);
      dropped += n.params.value("dropped", int64_t{0});
    }
  }
  EXPECT_GT(dropped, 0);
  EXPECT_GE(static_cast<int64_t>(data) + dropped, 3000000);
}

TEST_F(PtyTest, CloseAllKillsShells) {
  std::string a = Open();
  std::string b = Open();
  // The first shell ignores the hang-up and then stops reading the terminal
  // (a shell reading a closed terminal would exit by itself): only the kill
  // signal ends it.
  Type(a, "trap '' HUP; echo ign''oring; exec sleep 1000 </dev/null >/dev/null 2>&1\n");
  ASSERT_TRUE(WaitOutput(a, "ignoring\r\n"));
  manager_->CloseAll();
  EXPECT_EQ(WaitExit(a), -1);
  WaitExit(b);
  EXPECT_EQ(base::EncodeJSON(Ok("pty.list", Json())), R"({"sessions":[]})");
}

// Collects one answer.
class AnswerSink : public Sink {
 public:
  void WriteLines(std::string lines) override {
    std::lock_guard<std::mutex> lock(mu_);
    out_ += lines;
    cv_.notify_all();
  }
  std::unique_ptr<Lease> Exclusive() override { return nullptr; }
  std::string Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !out_.empty(); });
    return out_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
};

// Input that a shell never reads waits in the session, holding no thread; the
// write is answered when the session ends.
TEST_F(PtyTest, InputTheTerminalDoesNotTakeHoldsNoThread) {
  std::string script = dir_.path() + "/deaf";
  {
    std::ofstream f(script);
    f << "#!/bin/sh\nexec sleep 30\n";
  }
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  std::string id = Open(Json{{"shell", script}});
  AnswerSink sink;
  server::Call call(7, &sink);
  // Far more than a terminal buffers.
  manager_->Write(Json{{"id", id}, {"dataB64", Base64Encode(std::string(1 << 20, 'x'))}}, call);
  EXPECT_FALSE(call.answered());
  EXPECT_EQ(Ok("pty.list", Json()).value("sessions", OJson::array()).size(), 1u);
  Ok("pty.close", Json{{"id", id}});
  EXPECT_EQ(sink.Wait(), R"({"id":7,"error":{"code":"EIO","message":"cannot write to pty: file already closed"}})"
                         "\n");
  WaitExit(id);
}

}  // namespace
}  // namespace farhand::server
