// The task, terminal and port methods through the real farhand program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "farhand/server/codec.h"
#include "farhand/os/proc_stat.h"
#include "testing/farhand_fakeproc/fake_proc.h"
#include "testing/farhand_harness/harness.h"

namespace farhand::server {
namespace {

using base::Json;
using harness::Helper;

bool AnyLineHas(Helper& h, const std::string& needle) {
  for (const std::string& l : h.Lines()) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::string ReadTask(Helper& h, const std::string& id, const std::string& want) {
  std::string out;
  int64_t offset = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (out.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    Json r = h.Call("proc.read", Json{{"id", id}, {"offset", offset}, {"waitMs", 1000}})["result"];
    out += r.value("data", "");
    offset = r.value("nextOffset", int64_t{0});
    if (r["status"].value("state", "") != "live" && r.value("data", "").empty()) break;
  }
  return out;
}

TEST(ProcThroughHelperTest, TasksOutliveTheHelperProcess) {
  fakeproc::ScratchDir dir;
  Helper::Options opts;
  opts.env["ORLIX_HELPER_STATE_DIR"] = dir.path() + "/state";
  opts.env["SHELL"] = "/bin/sh";
  std::string running, done;
  {
    auto h = Helper::Start(opts);
    running = h->Call("proc.spawn", Json{{"command", "echo '<a&b>'; sleep 30"}, {"cwd", dir.path()}})["result"].value("id", "");
    done = h->Call("proc.spawn", Json{{"command", "printf 'x\\377'; exit 5"}, {"cwd", dir.path()}})["result"].value("id", "");
    ASSERT_EQ(running.size(), 16u);
    ASSERT_EQ(done.size(), 16u);
    EXPECT_EQ(ReadTask(*h, running, "\n"), "<a&b>\n");
    // HTML-safe escaping on the wire.
    EXPECT_TRUE(AnyLineHas(*h, R"("data":"\u003ca\u0026b\u003e\n")"));
    EXPECT_EQ(h->Wait(), 0);
  }
  auto h = Helper::Start(opts);
  Json st = h->Call("proc.status", Json{{"id", running}})["result"];
  EXPECT_EQ(st.value("state", ""), "live");
  EXPECT_EQ(ReadTask(*h, running, "\n"), "<a&b>\n");
  Json d = h->Call("proc.read", Json{{"id", done}, {"waitMs", 5000}})["result"];
  // The output can be read before the exit is recorded: read on from where it ended.
  if (d["status"].value("state", "") == "live") {
    d = h->Call("proc.read", Json{{"id", done}, {"offset", d.value("nextOffset", int64_t{0})}, {"waitMs", 5000}})["result"];
  }
  ASSERT_EQ(d["status"].value("state", ""), "exited");
  EXPECT_EQ(d["status"].value("exitCode", 0), 5);
  // The invalid byte of a finished task's output is written as U+FFFD.
  EXPECT_TRUE(AnyLineHas(*h, R"("data":"x\ufffd","nextOffset":2)"));

  EXPECT_EQ(h->Call("proc.remove", Json{{"id", running}})["error"].value("code", ""), "ECONFLICT");
  EXPECT_NE(h->Call("proc.kill", Json{{"id", running}})["result"].value("state", ""), "live");
  EXPECT_EQ(h->Call("proc.remove", Json{{"id", running}})["result"], Json::object());
  EXPECT_EQ(h->Call("proc.remove", Json{{"id", done}})["result"], Json::object());
  EXPECT_EQ(h->Call("proc.list")["result"], Json::parse(R"({"tasks":[]})"));
}

TEST(PtyThroughHelperTest, OutputPrecedesExitAndEndOfInputKillsShells) {
  Helper::Options opts;
  opts.env["SHELL"] = "/bin/sh";
  auto h = Helper::Start(opts);
  std::string id = h->Call("pty.open", Json{{"cwd", h->work()}})["result"].value("id", "");
  ASSERT_EQ(id, "pty-1");
  h->Call("pty.write", Json{{"id", id}, {"dataB64", Base64Encode("echo fin''ished; exit 3\n")}});
  std::vector<Json> exits = h->WaitNotifications("pty.exit", 1);
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0]["params"], Json::parse(R"({"id":"pty-1","exitCode":3})"));
  std::string output;
  for (const Json& n : h->Notifications("pty.data")) output += Base64Decode(n["params"].value("dataB64", "")).value_or("");
  EXPECT_NE(output.find("finished\r\n"), std::string::npos);
  // The exit notification is the session's last line.
  std::vector<std::string> lines = h->Lines();
  size_t last_data = 0, exit_line = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(R"("method":"pty.data")") != std::string::npos) last_data = i;
    if (lines[i].find(R"("method":"pty.exit")") != std::string::npos) exit_line = i;
  }
  EXPECT_LT(last_data, exit_line);

  // A shell that ignores the hang-up still ends when the helper's input ends.
  std::string second = h->Call("pty.open", Json{{"cwd", h->work()}})["result"].value("id", "");
  EXPECT_EQ(second, "pty-2");
  Json list = h->Call("pty.list")["result"];
  ASSERT_EQ(list["sessions"].size(), 1u);
  pid_t shell = list["sessions"][0].value("pid", 0);
  h->Call("pty.write", Json{{"id", second}, {"dataB64", Base64Encode("trap '' HUP; echo re''ady\n")}});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out;
    for (const Json& n : h->Notifications("pty.data")) {
      if (n["params"].value("id", "") == second) out += Base64Decode(n["params"].value("dataB64", "")).value_or("");
    }
    if (out.find("ready\r\n") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(h->Wait(), 0);
  std::optional<ProcStat> st = ReadProcStat("/proc", shell);
  EXPECT_TRUE(!st || st->zombie()) << "shell still running";
}

TEST(NetThroughHelperTest, ListsTheTestsOwnListener) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int port = ntohs(addr.sin6_port);

  auto h = Helper::Start();
  Json ports = h->Call("net.listeners")["result"]["ports"];
  ::close(fd);
  bool found = false;
  for (const Json& p : ports) {
    if (p.value("port", 0) != port) continue;
    found = true;
    EXPECT_EQ(p.value("address", ""), "::1");
    EXPECT_EQ(p.value("pid", 0), ::getpid());
    EXPECT_FALSE(p.value("process", "").empty());
    EXPECT_FALSE(p.value("command", "").empty());
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(h->Call("net.listeners", Json::array())["error"].value("code", ""), "EINVAL");
}

}  // namespace
}  // namespace farhand::server
