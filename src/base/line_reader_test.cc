#include "base/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace base {
namespace {

// Reads every line of `input` (written and closed by a writer thread in
// pieces of `piece` bytes) and returns them followed by the final error text.
std::vector<std::string> ReadAll(const std::string& input, size_t max_line, size_t piece = 3,
                                 size_t initial_buffer = 4) {
  UniqueFd r, w;
  EXPECT_FALSE(MakePipe(&r, &w));
  std::thread writer([&] {
    for (size_t i = 0; i < input.size(); i += piece) {
      EXPECT_FALSE(WriteAll(w.get(), std::string_view(input).substr(i, piece), Background()));
    }
    w.Reset();
  });
  LineReader reader(r.get(), max_line, initial_buffer);
  std::vector<std::string> out;
  for (;;) {
    auto line = reader.ReadLine(Background());
    if (!line.ok()) {
      out.push_back("<" + line.error().message() + ">");
      // Errors are final.
      EXPECT_EQ(reader.ReadLine(Background()).error(), line.error());
      break;
    }
    out.push_back(*line);
  }
  writer.join();
  return out;
}

TEST(LineReaderTest, SplitsLines) {
  using V = std::vector<std::string>;
  struct Case {
    std::string input;
    size_t max;
    V want;
  } cases[] = {
      {"", 100, {"<EOF>"}},
      {"a\nbc\n", 100, {"a", "bc", "<EOF>"}},
      {"a\r\nb\r\n", 100, {"a", "b", "<EOF>"}},
      {"a\rb\n\r\n\n", 100, {"a\rb", "", "", "<EOF>"}},
      {"last", 100, {"last", "<EOF>"}},
      {"last\r", 100, {"last", "<EOF>"}},
      {"x\nlast", 100, {"x", "last", "<EOF>"}},
      // A line with its line feed must fit in the limit.
      {"1234567\nab\n", 8, {"1234567", "ab", "<EOF>"}},
      {"ab\n12345678\nab\n", 8, {"ab", "<bufio.Scanner: token too long>"}},
      {"1234567", 8, {"1234567", "<EOF>"}},
      {"12345678", 8, {"<bufio.Scanner: token too long>"}},
      {"123456\r\n", 8, {"123456", "<EOF>"}},
      {"1234567\r\n", 8, {"<bufio.Scanner: token too long>"}},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{3}, size_t{1000}}) {
      EXPECT_EQ(ReadAll(c.input, c.max, piece), c.want) << c.input << " piece " << piece;
    }
  }
}

// /dev/null as input (a chat channel's stdin) is an empty input, where poll
// reports it as POLLNVAL (macOS) too; a closed descriptor is an error.
TEST(LineReaderTest, DevNullIsEndOfInputAndClosedIsAnError) {
  UniqueFd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(null.valid());
  LineReader reader(null.get(), 100);
  EXPECT_EQ(reader.ReadLine(Background()).error(), EndOfFile());

  // A high number, so that the reader's own descriptors do not take it again.
  int closed = fcntl(null.get(), F_DUPFD_CLOEXEC, 900);
  ASSERT_GE(closed, 900);
  LineReader gone(closed, 100);
  close(closed);
  EXPECT_EQ(gone.ReadLine(Background()).error().message(), "read: bad file descriptor");
}

TEST(LineReaderTest, LongLinesAcrossManyReads) {
  std::string a(300000, 'a'), b(5, 'b');
  EXPECT_EQ(ReadAll(a + "\n" + b + "\n", 1 << 20, 70000, 1024),
            (std::vector<std::string>{a, b, "<EOF>"}));
  EXPECT_EQ(ReadAll(a + "\n", 300000, 70000, 1024), (std::vector<std::string>{"<bufio.Scanner: token too long>"}));
  EXPECT_EQ(ReadAll(a + "\n", 300001, 70000, 1024), (std::vector<std::string>{a, "<EOF>"}));
}

class BlockedReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(MakePipe(&r_, &w_)); }
  UniqueFd r_, w_;
};

TEST_F(BlockedReaderTest, ContextEndWakesReaderWithoutLosingInput) {
  LineReader reader(r_.get(), 1024);
  ASSERT_FALSE(WriteAll(w_.get(), "par", Background()));
  {
    auto [ctx, cancel] = WithCancel(Background());
    std::thread t([c = cancel] { c(); });
    auto line = reader.ReadLine(ctx);
    t.join();
    ASSERT_FALSE(line.ok());
    EXPECT_EQ(line.error(), Canceled());
  }
  {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(10));
    auto line = reader.ReadLine(ctx);
    ASSERT_FALSE(line.ok());
    EXPECT_EQ(line.error(), DeadlineExceeded());
  }
  // The context's end is not final and the partial line was kept.
  ASSERT_FALSE(WriteAll(w_.get(), "tial\nnext\n", Background()));
  auto [ctx, cancel] = WithCancel(Background());
  auto line = reader.ReadLine(ctx);
  ASSERT_TRUE(line.ok()) << line.error().message();
  EXPECT_EQ(*line, "partial");
  line = reader.ReadLine(ctx);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "next");
  cancel();
}

TEST_F(BlockedReaderTest, InterruptFromAnotherThreadIsFinal) {
  LineReader reader(r_.get(), 1024);
  std::thread t([&] { reader.Interrupt(); });
  auto line = reader.ReadLine(Background());
  t.join();
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error(), Canceled());
  ASSERT_FALSE(WriteAll(w_.get(), "data\n", Background()));
  EXPECT_EQ(reader.ReadLine(Background()).error(), Canceled());
}

TEST_F(BlockedReaderTest, NonBlockingDescriptor) {
  ASSERT_FALSE(SetNonBlocking(r_.get(), true));
  LineReader reader(r_.get(), 1024);
  std::thread t([&] {
    for (const char* piece : {"one", "\ntwo\n", "three"}) {
      EXPECT_FALSE(WriteAll(w_.get(), piece, Background()));
    }
    w_.Reset();
  });
  std::vector<std::string> got;
  for (;;) {
    auto line = reader.ReadLine(Background());
    if (!line.ok()) {
      EXPECT_EQ(line.error(), EndOfFile());
      break;
    }
    got.push_back(*line);
  }
  t.join();
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
}

}  // namespace
}  // namespace base
