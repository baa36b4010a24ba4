#include "parleyd/transport/imessage/applescript.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace parleyd::imessage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(EscapeAppleScript, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {R"(say "hi")", R"(say \"hi\")"},
      {R"(C:\dir\)", R"(C:\\dir\\)"},
      {"a\nb", R"(a\nb)"},
      {"a\r\nb", R"(a\nb)"},
      {"a\rb", R"(a\nb)"},
      {"a\n\rb", R"(a\n\nb)"},
      {"a\r\r\nb", R"(a\n\nb)"},
      {"\\\"\n", R"(\\\"\n)"},
      {"tab\there 你好", "tab\there 你好"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeAppleScript(c.in), c.want) << c.in;
}

TEST(AppleScriptTexts, SendTextAndFile) {
  EXPECT_EQ(SendTextScript("He said \"hi\" \\o/\nbye", "iMessage;-;+15551234567"),
            R"(tell application "Messages" to send "He said \"hi\" \\o/\nbye" to chat id "iMessage;-;+15551234567")");
  EXPECT_EQ(SendFileScript("/tmp/a \"b\".png", "chat\"id"),
            R"(tell application "Messages" to send POSIX file "/tmp/a \"b\".png" to chat id "chat\"id")");
}

// Runs OsascriptRunner against shell scripts named "osascript" placed first
// in PATH.
class OsascriptRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/osascript-runner-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  void InstallOsascript(const std::string& body) {
    const std::string p = dir_ + "/osascript";
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ASSERT_EQ(chmod(p.c_str(), 0755), 0);
  }

  std::string dir_, old_path_;
};

// The script goes in on standard input, never into argv (which every local
// user can read in ps and which is bounded by ARG_MAX).
TEST_F(OsascriptRunnerTest, PassesTheScriptOnStandardInputAndCollectsBothStreams) {
  InstallOsascript(R"(printf '%s|%s|' "$#" "$1"; cat; printf ' err' >&2)");
  OsascriptRunner runner;
  auto out = runner.Run(base::Background(), "tell application \"Messages\" to quit");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, "1|-|tell application \"Messages\" to quit err");

  const std::string big(4 << 20, 'a');  // beyond what argv can carry
  InstallOsascript("wc -c | tr -d ' '");
  auto counted = runner.Run(base::Background(), big);
  ASSERT_TRUE(counted.ok()) << counted.error().message();
  EXPECT_EQ(*counted, std::to_string(big.size()) + "\n");
}

TEST_F(OsascriptRunnerTest, FailureCarriesTheTrimmedOutput) {
  InstallOsascript("echo '  execution error: Messages got an error (-1728)  ' >&2; exit 1");
  OsascriptRunner runner;
  auto out = runner.Run(base::Background(), "x");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(),
            "osascript: exit status 1 (output: execution error: Messages got an error (-1728))");
}

TEST_F(OsascriptRunnerTest, MissingProgram) {
  setenv("PATH", dir_.c_str(), 1);  // no osascript anywhere
  OsascriptRunner runner;
  auto out = runner.Run(base::Background(), "x");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(),
            "osascript: exec: \"osascript\": executable file not found in $PATH (output: )");
}

TEST_F(OsascriptRunnerTest, EndsWithTheCallersContext) {
  const std::string started = dir_ + "/started";
  InstallOsascript("echo partial; : > " + started + "; exec sleep 600");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<std::string> out = std::string();
  std::thread t([&, c = ctx] { out = OsascriptRunner().Run(c, "x"); });
  // The run is under way once the script has left its mark.
  for (int i = 0; i < 20000 && !fs::exists(started); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(fs::exists(started));
  cancel();
  t.join();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "osascript: context canceled (output: partial)");

  // A context that has already ended starts nothing.
  auto again = OsascriptRunner().Run(ctx, "x");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "osascript: context canceled (output: )");
}

}  // namespace
}  // namespace parleyd::imessage
