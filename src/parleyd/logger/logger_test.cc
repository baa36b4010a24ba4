#include "parleyd/logger/logger.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace parleyd::logger {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string l;
  while (std::getline(ss, l)) out.push_back(l);
  return out;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/parleyd-logger-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    console_ = std::tmpfile();
    // A fixed zone and clock make the time text predictable.
    const char* tz = std::getenv("TZ");
    old_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "XST-8", 1);
    tzset();
  }
  void TearDown() override {
    std::fclose(console_);
    if (old_tz_) setenv("TZ", old_tz_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
    fs::remove_all(dir_);
  }
  Options Opts() {
    Options o;
    o.console = console_;
    // 2026-01-31T01:05:01.250Z
    o.now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1769821501250LL)); };
    return o;
  }
  std::string Console() {
    std::fflush(console_);
    std::rewind(console_);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, console_)) > 0) s.append(buf, n);
    return s;
  }
  static std::string Slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  std::string dir_;
  std::FILE* console_ = nullptr;
  std::optional<std::string> old_tz_;
};

TEST_F(LoggerTest, ConsoleAndFileEntries) {
  const std::string file = dir_ + "/nested/logs/parleyd.log";
  auto r = New("debug", file, Opts());
  ASSERT_FALSE(r.error) << r.error.message();
  const int line = __LINE__ + 1;
  r.logger->Info("starting transport", {{"name", "mock"}, {"n", 3}, Seconds("took", std::chrono::milliseconds(1500))});
  r.logger->Named("telegram")->Warn("poll failed", {{"error", "<boom> & \"quotes\""}});
  r.logger->Sync();

  const std::string caller = "logger/logger_test.cc:" + std::to_string(line);
  auto console = Lines(Console());
  ASSERT_EQ(console.size(), 2u);
  EXPECT_EQ(console[0], "2026-01-31T09:05:01.250+0800\tINFO\t" + caller +
                            "\tstarting transport\t{\"name\":\"mock\",\"n\":3,\"took\":1.5}");
  EXPECT_EQ(console[1].substr(0, console[1].find("logger/")), "2026-01-31T09:05:01.250+0800\tWARN\ttelegram\t");

  auto entries = Lines(Slurp(file));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], "{\"l\":\"info\",\"t\":\"2026-01-31T09:05:01.250+0800\",\"c\":\"" + caller +
                            "\",\"msg\":\"starting transport\",\"name\":\"mock\",\"n\":3,\"took\":1.5}");
  auto second = base::ParseOrderedJSON(entries[1]);
  ASSERT_TRUE(second.ok());
  std::vector<std::string> keys;
  for (auto it = second->begin(); it != second->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"l", "t", "n", "c", "msg", "error"}));
  EXPECT_EQ((*second)["n"], "telegram");
  EXPECT_EQ((*second)["error"], "<boom> & \"quotes\"");

  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(dir_ + "/nested/logs").permissions() & fs::perms::all, fs::perms(0700));

  // Appends to an existing file.
  auto again = New("info", file, Opts());
  again.logger->Error("second run");
  EXPECT_EQ(Lines(Slurp(file)).size(), 3u);
}

TEST_F(LoggerTest, LevelFiltersBothOutputs) {
  struct Case {
    std::string level;
    size_t want;  // entries of debug, info, warn, error that pass
  };
  const Case cases[] = {{"debug", 4}, {"info", 3}, {"", 3}, {"warn", 2}, {"error", 1}};
  for (const auto& c : cases) {
    const std::string file = dir_ + "/level-" + (c.level.empty() ? "empty" : c.level) + ".log";
    std::FILE* console = std::tmpfile();
    Options o = Opts();
    o.console = console;
    auto r = New(c.level, file, o);
    ASSERT_FALSE(r.error);
    r.logger->Debug("d");
    r.logger->Info("i");
    r.logger->Warn("w");
    r.logger->Error("e");
    std::fflush(console);
    std::rewind(console);
    size_t console_lines = 0;
    for (int ch; (ch = std::fgetc(console)) != EOF;) console_lines += ch == '\n';
    std::fclose(console);
    EXPECT_EQ(console_lines, c.want) << c.level;
    EXPECT_EQ(Lines(Slurp(file)).size(), c.want) << c.level;
  }
}

TEST_F(LoggerTest, Failures) {
  auto r = New("verbose", "", Opts());
  EXPECT_EQ(r.error.message(), "logger: unknown level \"verbose\"");
  ASSERT_NE(r.logger, nullptr);
  r.logger->Error("dropped");
  EXPECT_EQ(Console(), "");

  std::ofstream(dir_ + "/plainfile") << "x";
  r = New("info", dir_ + "/plainfile/sub/log", Opts());
  EXPECT_EQ(r.error.message().rfind("create log dir: ", 0), 0u) << r.error.message();
  fs::create_directories(dir_ + "/isdir");
  r = New("info", dir_ + "/isdir", Opts());
  EXPECT_EQ(r.error.message().rfind("open log file: ", 0), 0u) << r.error.message();
}

TEST_F(LoggerTest, ConcurrentEntriesStayWhole) {
  const std::string file = dir_ + "/c.log";
  auto r = New("info", file, Opts());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) r.logger->Info("tick", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  auto lines = Lines(Slurp(file));
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) ASSERT_TRUE(base::ParseJSON(l).ok()) << l;
  EXPECT_EQ(Lines(Console()).size(), 800u);
}

TEST_F(LoggerTest, ServesTheSharedLoggingInterface) {
  const std::string file = dir_ + "/x.log";
  auto r = New("info", file, Opts());
  std::shared_ptr<logx::Logger> shared = r.logger;
  shared->Info("via interface", {{"k", 1}});
  shared->Debug("dropped");
  EXPECT_EQ(Console(), "2026-01-31T09:05:01.250+0800\tINFO\tvia interface\t{\"k\":1}\n");
  EXPECT_EQ(Slurp(file), "{\"l\":\"info\",\"t\":\"2026-01-31T09:05:01.250+0800\",\"msg\":\"via interface\",\"k\":1}\n");
}

TEST(LoggerFormat, CallerAndTime) {
  EXPECT_EQ(FormatCaller("/a/b/src/parleyd/router/router.cc", 12), "router/router.cc:12");
  EXPECT_EQ(FormatCaller("main.cc", 3), "main.cc:3");
  EXPECT_EQ(ParseLevel("WARN").error().message(), "logger: unknown level \"WARN\"");
}

}  // namespace
}  // namespace parleyd::logger
