#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parleyd/cmd/handlers.h"

namespace parleyd::cmd {
namespace {

struct Captured {
  int status;
  std::string out, err;
};

Captured RunMain(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "parleyd");
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Captured c;
  c.status = Main(argv, out, err);
  auto slurp = [](std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
  };
  c.out = slurp(out);
  c.err = slurp(err);
  return c;
}

TEST(Entry, UsageTextLayout) {
  const std::string& u = UsageText();
  EXPECT_EQ(u.rfind("usage: parleyd <command> [args]\n\nUser mode (driven by desktop-app):\n", 0), 0u);
  EXPECT_NE(u.find("\n  host      Embedded mode: read NDJSON config from stdin, emit events on stdout\n\n"),
            std::string::npos);
  EXPECT_NE(u.find("\n  help      Print this message\n"), std::string::npos);
  EXPECT_NE(u.find("\n  pairing   Approve who may talk to the agent (list | approve CODE | revoke CHANNEL USER)\n"),
            std::string::npos);
  EXPECT_EQ(u.back(), '\n');
  EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 15);
}

TEST(Entry, WordsAndStreams) {
  const std::string& usage = UsageText();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 2, "", usage},
      {{"help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"version"}, 0, std::string(PARLEY_VERSION) + "\n", ""},
      {{"--version", "extra", "words"}, 0, std::string(PARLEY_VERSION) + "\n", ""},
      {{"HELP"}, 2, "", "parleyd: unknown subcommand \"HELP\"\n\n" + usage},
      {{"-version"}, 2, "", "parleyd: unknown subcommand \"-version\"\n\n" + usage},
      {{""}, 2, "", "parleyd: unknown subcommand \"\"\n\n" + usage},
      {{"a\tb"}, 2, "", "parleyd: unknown subcommand \"a\\tb\"\n\n" + usage},
  };
  for (const auto& c : cases) {
    Captured got = RunMain(c.args);
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(got.status, c.status) << name;
    EXPECT_EQ(got.out, c.out) << name;
    EXPECT_EQ(got.err, c.err) << name;
  }
}

}  // namespace
}  // namespace parleyd::cmd
