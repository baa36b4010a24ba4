#include "farhand/net/net_listeners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include "farhand/server/method.h"
#include "farhand/net/net_methods.h"
#include "testing/farhand_fakeproc/fake_proc.h"

namespace farhand::server {
namespace {

using fakeproc::FakeProc;
using fakeproc::FakeProcess;

TEST(ParseProcAddressTest, DecodesBothFamilies) {
  struct Case {
    const char* hex;
    const char* want;  // nullptr: rejected
  } cases[] = {
      {"0100007F", "127.0.0.1"},
      {"00000000", "0.0.0.0"},
      {"0101A8C0", "192.168.1.1"},
      {"00000000000000000000000000000000", "::"},
      {"00000000000000000000000001000000", "::1"},
      // ::ffff:127.0.0.1, IPv4-mapped: dotted decimal.
      {"0000000000000000FFFF00000100007F", "127.0.0.1"},
      // fe80::1
      {"000080FE000000000000000001000000", "fe80::1"},
      // 2001:db8:0:1:0:0:0:1 -> the longer zero run is compressed.
      {"B80D0120010000000000000001000000", "2001:db8:0:1::1"},
      // 2001:db8:0:1:1:1:1:1 -> a single zero group stays.
      {"B80D0120010000000100010001000100", "2001:db8:0:1:1:1:1:1"},
      // ::1.2.3.4 (IPv4-compatible) is an IPv6 text, not dotted.
      {"00000000000000000000000004030201", "::102:304"},
      {"", nullptr},
      {"0100007", nullptr},
      {"0100007G", nullptr},
      {"0100007F0100007F", nullptr},  // 8 bytes: neither family
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = ParseProcAddress(c.hex);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.hex;
    } else {
      ASSERT_TRUE(got.has_value()) << c.hex;
      EXPECT_EQ(*got, c.want) << c.hex;
    }
  }
}

TEST(ParseProcNetListenersTest, KeepsListeningLinesWithValidPorts) {
  std::string table = FakeProc::TcpHeader() +
                      FakeProc::TcpLine(0, "0100007F:1F90", "00000000:0000", "0A", "1001") +  // 127.0.0.1:8080
                      FakeProc::TcpLine(1, "0100007F:1F91", "0100007F:C350", "01", "1002") +  // established
                      FakeProc::TcpLine(2, "00000000:0000", "00000000:0000", "0A", "1003") +  // port 0
                      FakeProc::TcpLine(3, "00000000:10000", "00000000:0000", "0A", "1004") +  // port > 65535
                      FakeProc::TcpLine(4, "zz:0050", "00000000:0000", "0A", "1005") +       // bad address
                      "   5: 00000000:0016 00000000:0000 0A 0 0 0 0 0 0\n" +                  // only 10 fields? see below
                      FakeProc::TcpLine(6, "00000000:0016", "00000000:0000", "0A", "1006");  // 0.0.0.0:22
  std::vector<Listener> got = ParseProcNetListeners(table);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Port, 8080);
  EXPECT_EQ(got[0].Address, "127.0.0.1");
  EXPECT_EQ(got[0].Inode, "1001");
  // A line with exactly ten fields qualifies; its tenth field is the inode.
  EXPECT_EQ(got[1].Port, 22);
  EXPECT_EQ(got[1].Inode, "0");
  EXPECT_EQ(got[2].Port, 22);
  EXPECT_EQ(got[2].Inode, "1006");
}

class NetListenersTest : public ::testing::Test {
 protected:
  base::OJson Call() {
    MethodTable table;
    RegisterNetMethods(table, proc_.root());
    MethodResult r = CallForTest(table, "net.listeners", base::Json());
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : base::OJson();
  }
  FakeProc proc_;
};

TEST_F(NetListenersTest, NoTablesAnswersEmptyList) {
  EXPECT_EQ(base::EncodeJSON(Call()), R"({"ports":[]})");
}

TEST_F(NetListenersTest, ReportsOwnersSortedByPort) {
  proc_.Write("net/tcp", FakeProc::TcpHeader() +
                             FakeProc::TcpLine(0, "0100007F:1F90", "00000000:0000", "0A", "5001") +  // 8080
                             FakeProc::TcpLine(1, "00000000:0016", "00000000:0000", "0A", "5002") +  // 22
                             FakeProc::TcpLine(2, "00000000:0050", "00000000:0000", "0A", "5003"));  // 80
  proc_.Write("net/tcp6", FakeProc::TcpHeader() +
                              FakeProc::TcpLine(0, "0000000000000000FFFF00000100007F:1F90", "00000000000000000000000000000000:0000",
                                                "0A", "5004") +
                              FakeProc::TcpLine(1, "00000000000000000000000000000000:0BB8", "00000000000000000000000000000000:0000",
                                                "0A", "0"));  // 3000, no inode
  proc_.Write("stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 9\n");
  // "10" sorts before "9": both hold socket 5001, the first listed wins.
  proc_.AddProcess(FakeProcess{.pid = 10, .comm = "node", .argv = {"node", "server.js", "--port", "8080"},
                               .name_in_stat = "node (dev) x", .start_ticks = 250,
                               .fds = {{3, "socket:[5001]"}, {4, "/dev/null"}, {5, "socket:[5004]"}}});
  proc_.AddProcess(FakeProcess{.pid = 9, .comm = "other", .argv = {"other"}, .start_ticks = 1,
                               .fds = {{3, "socket:[5001]"}}});
  // Descriptors not readable: the socket is listed without an owner.
  proc_.AddProcess(FakeProcess{.pid = 20, .comm = "sshd", .start_ticks = 5, .fds = {}, .fd_dir = false});
  // Owner without a "stat" file: no start time.
  proc_.AddProcess(FakeProcess{.pid = 30, .comm = "nginx", .argv = {"nginx:", "master"}, .fds = {{7, "socket:[5003]"}}});
  proc_.Write("self", "not a process");

  EXPECT_EQ(base::EncodeJSON(Call()),
            R"({"ports":[)"
            R"({"port":22,"address":"0.0.0.0"},)"
            R"({"port":80,"address":"0.0.0.0","process":"nginx","pid":30,"command":"nginx: master"},)"
            R"({"port":3000,"address":"::"},)"
            R"({"port":8080,"address":"127.0.0.1","process":"node","pid":10,"command":"node server.js --port 8080","startedAt":1700000002500},)"
            R"({"port":8080,"address":"127.0.0.1","process":"node","pid":10,"command":"node server.js --port 8080","startedAt":1700000002500}]})");
}

TEST_F(NetListenersTest, WithoutBootTimeOwnersHaveNoStartTime) {
  proc_.Write("net/tcp", FakeProc::TcpHeader() + FakeProc::TcpLine(0, "0100007F:1F90", "00000000:0000", "0A", "77"));
  proc_.Write("stat", "cpu  1 2 3\nprocesses 9\n");
  proc_.AddProcess(FakeProcess{.pid = 4, .comm = "srv", .argv = {"srv"}, .start_ticks = 100, .fds = {{3, "socket:[77]"}}});
  EXPECT_EQ(base::EncodeJSON(Call()),
            R"({"ports":[{"port":8080,"address":"127.0.0.1","process":"srv","pid":4,"command":"srv"}]})");
}

TEST_F(NetListenersTest, RefusesNonObjectParams) {
  MethodTable table;
  RegisterNetMethods(table, proc_.root());
  MethodResult r = CallForTest(table, "net.listeners", base::Json::array());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("EINVAL: invalid params: ", 0), 0u) << r.error().message();
  EXPECT_TRUE(CallForTest(table, "net.listeners", base::Json::object()).ok());
}

TEST(NetListenersLiveTest, FindsOwnListeningSocket) {
  // The real /proc: a socket this test opens must be listed with this process.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int port = ntohs(addr.sin_port);
  bool found = false;
  for (const Listener& l : FindListeners("/proc")) {
    if (l.Port == port && l.Address == "127.0.0.1") {
      found = true;
      EXPECT_EQ(l.Pid, ::getpid());
      EXPECT_GT(l.StartedAt, 0);
    }
  }
  ::close(fd);
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace farhand::server
