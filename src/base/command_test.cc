#include "base/command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace base {
namespace {

using namespace std::chrono_literals;

SpawnOptions Shell(const std::string& script) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  return o;
}

// Input larger than a pipe buffer while the program writes as much back: the
// input must be fed while the output is read, or both sides block.
TEST(RunCommand, FeedsInputWhileCollectingOutput) {
  std::string input(3 << 20, 'x');
  for (size_t i = 0; i < input.size(); i += 97) input[i] = static_cast<char>('a' + i % 26);
  auto r = RunCommand(Background(), Shell("cat; echo done >&2"), input, size_t{8} << 20);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out, input);
  EXPECT_EQ(r->err, "done\n");
}

TEST(RunCommand, ExitStatusAndSeparateStreams) {
  auto r = RunCommand(Background(), Shell("printf out; printf 'bad thing' >&2; exit 44"), "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status.code, 44);
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "bad thing");
}

TEST(RunCommand, OutputBeyondTheCapIsDropped) {
  auto r = RunCommand(Background(), Shell("head -c 100000 /dev/zero"), "", 1000);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out.size(), 1000u);
}

// A program that never ends (and never reads its input) is killed at the
// deadline; what it wrote is kept in the error.
TEST(RunCommand, DeadlineKillsAndKeepsPartialOutput) {
  auto [ctx, cancel] = WithTimeout(Background(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = RunCommand(ctx, Shell("echo waiting >&2; exec sleep 60"), std::string(1 << 20, 'y'));
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsContextError(r.error())) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  const auto* partial = r.error().As<CommandError>();
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->err, "waiting\n");
}

TEST(RunCommand, SpawnFailure) {
  SpawnOptions o;
  o.program = "/nonexistent/program";
  auto r = RunCommand(Background(), o, "");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("/nonexistent/program"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace base
