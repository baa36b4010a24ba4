#include "base/fd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

TEST(UniqueFdTest, ClosesOnResetAndMove) {
  UniqueFd r, w;
  ASSERT_FALSE(MakePipe(&r, &w));
  EXPECT_TRUE(fcntl(r.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(w.get(), F_GETFD) & FD_CLOEXEC);
  int raw = w.get();
  UniqueFd moved(std::move(w));
  EXPECT_FALSE(w.valid());
  EXPECT_EQ(moved.get(), raw);
  moved = UniqueFd();
  EXPECT_EQ(fcntl(raw, F_GETFD), -1);  // closed
  char c;
  EXPECT_EQ(read(r.get(), &c, 1), 0);  // writer gone: end of file
}

TEST(WakeFdTest, LevelTriggeredUntilClear) {
  WakeFd wake;
  ASSERT_GE(wake.fd(), 0);
  EXPECT_TRUE(fcntl(wake.fd(), F_GETFL) & O_NONBLOCK);
  EXPECT_FALSE(wake.woken());
  wake.Wake();
  wake.Wake();
  EXPECT_TRUE(wake.woken());
  EXPECT_TRUE(wake.woken());
  wake.Clear();
  EXPECT_FALSE(wake.woken());
  // Many wake-ups never block the waker, even past the pipe's capacity.
  for (int i = 0; i < 100000; i++) wake.Wake();
  EXPECT_TRUE(wake.woken());
  wake.Clear();
  EXPECT_FALSE(wake.woken());
}

TEST(SysErrorTest, TextAndPayload) {
  Error e = SysError("open /x", ENOENT);
  EXPECT_EQ(e.message(), "open /x: no such file or directory");
  ASSERT_NE(e.As<SysErrno>(), nullptr);
  EXPECT_EQ(e.As<SysErrno>()->value, ENOENT);
  Error wrapped = Error::Wrap("load", e);
  ASSERT_NE(wrapped.As<SysErrno>(), nullptr);
  EXPECT_EQ(ErrnoText(EPIPE), "broken pipe");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
}

TEST(SysErrorTest, UnknownValues) {
  EXPECT_EQ(ErrnoText(12345), "errno 12345");
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
}

bool Cloexec(int fd) { return fcntl(fd, F_GETFD) & FD_CLOEXEC; }
bool NonBlocking(int fd) { return fcntl(fd, F_GETFL) & O_NONBLOCK; }

TEST(CloexecTest, PipesSocketsAndAcceptedConnections) {
  for (bool nb : {false, true}) {
    int fds[2];
    ASSERT_EQ(PipeCloexec(fds, nb), 0);
    UniqueFd r(fds[0]), w(fds[1]);
    EXPECT_TRUE(Cloexec(r.get()) && Cloexec(w.get()));
    EXPECT_EQ(NonBlocking(r.get()), nb);
    EXPECT_EQ(NonBlocking(w.get()), nb);
  }

  UniqueFd listener(SocketCloexec(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(listener.valid());
  EXPECT_TRUE(Cloexec(listener.get()));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener.get(), 4), 0);
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // BSD systems hand a non-blocking listener's flag on to what it accepts.
  ASSERT_FALSE(SetNonBlocking(listener.get(), true));
  UniqueFd client(SocketCloexec(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct pollfd p = {listener.get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 20000), 1);
  sockaddr_in peer{};
  socklen_t peer_len = sizeof peer;
  UniqueFd conn(AcceptCloexec(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len));
  ASSERT_TRUE(conn.valid()) << ErrnoText(errno);
  EXPECT_TRUE(Cloexec(conn.get()));
  EXPECT_FALSE(NonBlocking(conn.get()));
  EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  // Nothing more to accept: the caller sees accept's own error.
  errno = 0;
  EXPECT_EQ(AcceptCloexec(listener.get(), nullptr, nullptr), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << ErrnoText(errno);
}

// /dev/null is ready for both directions (macOS polls it as POLLNVAL); a
// closed descriptor is an error.
TEST(PollTest, DevNullIsReadyAndClosedDescriptorsFail) {
  UniqueFd in(open("/dev/null", O_RDONLY | O_CLOEXEC)), out(open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(in.valid() && out.valid());
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(20));
  EXPECT_FALSE(WaitReadable(in.get(), ctx));
  EXPECT_FALSE(WriteAll(out.get(), std::string(100000, 'x'), ctx));
  int closed = fcntl(in.get(), F_DUPFD_CLOEXEC, 900);  // high: not taken again meanwhile
  ASSERT_GE(closed, 900);
  close(closed);
  Error err = WaitReadable(closed, ctx);
  EXPECT_EQ(err.message(), "poll: bad file descriptor");
  EXPECT_FALSE(PollSaysClosed(out.get(), POLLNVAL));
  EXPECT_TRUE(PollSaysClosed(closed, POLLNVAL));
  EXPECT_FALSE(PollSaysClosed(closed, POLLIN));
}

// In a child process, since a lowered hard limit cannot be raised again.
TEST(OpenFileLimitTest, RaisesToTheHardLimitOrKeepsTheOld) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit lim {};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_max < 128) _exit(10);
    struct rlimit low = lim;
    low.rlim_cur = 64;
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(11);
    unsigned long got = RaiseOpenFileLimit();
    struct rlimit now {};
    getrlimit(RLIMIT_NOFILE, &now);
    if (got != now.rlim_cur || now.rlim_cur <= 64) _exit(12);  // raised (to the cap where there is one)
    // Cannot be raised: the old limit stays and is reported.
    struct rlimit fixed = {100, 100};
    if (setrlimit(RLIMIT_NOFILE, &fixed) != 0) _exit(13);
    if (RaiseOpenFileLimit() != 100) _exit(14);
    getrlimit(RLIMIT_NOFILE, &now);
    if (now.rlim_cur != 100) _exit(15);
    _exit(0);
  }
  int ws = 0;
  ASSERT_EQ(waitpid(pid, &ws, 0), pid);
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 0) << "step that failed (see the test)";
}

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(MakePipe(&r_, &w_)); }
  UniqueFd r_, w_;
};

TEST_F(PipeTest, WriteAllDeliversEverythingToSlowReader) {
  for (bool nonblocking : {false, true}) {
    ASSERT_FALSE(SetNonBlocking(w_.get(), nonblocking));
    std::string data(1 << 20, 'x');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i % 26);
    std::string got;
    std::thread reader([&] {
      char buf[7000];
      while (got.size() < data.size()) {
        ssize_t n = read(r_.get(), buf, sizeof(buf));
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
    });
    auto [ctx, cancel] = WithCancel(Background());
    EXPECT_FALSE(WriteAll(w_.get(), data, ctx));
    reader.join();
    EXPECT_EQ(got, data) << "nonblocking=" << nonblocking;
    cancel();
  }
}

TEST_F(PipeTest, BlockedWriteEndsWithContextOrWake) {
  for (bool nonblocking : {false, true}) {
    ASSERT_FALSE(SetNonBlocking(w_.get(), nonblocking));
    std::string big(1 << 20, 'x');  // far more than the pipe holds
    {
      auto [ctx, cancel] = WithCancel(Background());
      std::thread t([c = cancel] { c(); });
      Error err = WriteAll(w_.get(), big, ctx);
      t.join();
      EXPECT_TRUE(err.Is(Canceled())) << err.message();
    }
    {
      auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(20));
      Error err = WriteAll(w_.get(), big, ctx);
      EXPECT_TRUE(err.Is(DeadlineExceeded())) << err.message();
    }
    {
      WakeFd wake;
      std::thread t([&] { wake.Wake(); });
      Error err = WriteAll(w_.get(), big, Background(), &wake);
      t.join();
      EXPECT_TRUE(err.Is(Canceled())) << err.message();
    }
    // Drain for the next round.
    ASSERT_FALSE(SetNonBlocking(r_.get(), true));
    char buf[65536];
    while (read(r_.get(), buf, sizeof(buf)) > 0) {
    }
    ASSERT_FALSE(SetNonBlocking(r_.get(), false));
  }
}

TEST_F(PipeTest, BrokenPipeIsAnError) {
  r_.Reset();
  Error err = WriteAll(w_.get(), "hello", Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "write: broken pipe");
  ASSERT_NE(err.As<SysErrno>(), nullptr);
  EXPECT_EQ(err.As<SysErrno>()->value, EPIPE);
}

TEST_F(PipeTest, WaitReadable) {
  {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(10));
    EXPECT_TRUE(WaitReadable(r_.get(), ctx).Is(DeadlineExceeded()));
  }
  {
    WakeFd wake;
    wake.Wake();
    EXPECT_TRUE(WaitReadable(r_.get(), Background(), &wake).Is(Canceled()));
  }
  std::thread t([&] { EXPECT_FALSE(WriteAll(w_.get(), "x", Background())); });
  EXPECT_FALSE(WaitReadable(r_.get(), Background()));
  t.join();
  w_.Reset();
  char c;
  ASSERT_EQ(read(r_.get(), &c, 1), 1);
  EXPECT_FALSE(WaitReadable(r_.get(), Background()));  // hang-up counts as readable
}

}  // namespace
}  // namespace base
