#include "base/fd.h"

#include <fcntl.h>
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
