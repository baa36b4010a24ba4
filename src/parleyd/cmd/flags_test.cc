#include "parleyd/cmd/flags.h"

#include <gtest/gtest.h>

namespace parleyd::cmd {
namespace {

struct Parsed {
  bool ok = false;
  std::string config, transport;
  bool follow = false;
  std::vector<std::string> rest;
  std::string err;
};

Parsed Parse(const std::vector<std::string>& args) {
  FlagSet fs("start");
  Parsed p;
  fs.String("config", &p.config, "", "path to config.yaml (default: ~/.orlix/parleyd/config.yaml)");
  fs.String("transport", &p.transport, "", "override transport name (mock | feishu)");
  fs.Bool("f", &p.follow, false, "follow the log file (like tail -f)");
  std::FILE* err = std::tmpfile();
  p.ok = !fs.Parse(args, err);
  p.rest = fs.Rest();
  std::rewind(err);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, err)) > 0) p.err.append(buf, n);
  std::fclose(err);
  return p;
}

const char kUsage[] =
    "Usage of start:\n"
    "  -config string\n"
    "    \tpath to config.yaml (default: ~/.orlix/parleyd/config.yaml)\n"
    "  -f\tfollow the log file (like tail -f)\n"
    "  -transport string\n"
    "    \toverride transport name (mock | feishu)\n";

TEST(FlagSet, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string config, transport;
    bool follow;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, "", "", false, {}},
      {{"-config", "a.yaml"}, "a.yaml", "", false, {}},
      {{"--config=b.yaml", "-transport=mock"}, "b.yaml", "mock", false, {}},
      {{"--transport", "-f"}, "", "-f", false, {}},  // a text flag takes the next argument as is
      {{"-f", "x", "-config", "c"}, "", "", true, {"x", "-config", "c"}},  // stops at the first non-flag
      {{"-f=false", "--", "-config", "c"}, "", "", false, {"-config", "c"}},
      {{"-f=true", "-", "-config"}, "", "", true, {"-", "-config"}},
      {{"-config="}, "", "", false, {}},
  };
  for (const auto& c : cases) {
    Parsed p = Parse(c.args);
    ASSERT_TRUE(p.ok) << p.err;
    EXPECT_EQ(p.config, c.config);
    EXPECT_EQ(p.transport, c.transport);
    EXPECT_EQ(p.follow, c.follow);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.err, "");
  }
}

TEST(FlagSet, ErrorsPrintMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty for help
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x\n"},
      {{"--nope=1"}, "flag provided but not defined: -nope\n"},
      {{"-config"}, "flag needs an argument: -config\n"},
      {{"-f=maybe"}, "invalid boolean value \"maybe\" for -f: parse error\n"},
      {{"---config"}, "bad flag syntax: ---config\n"},
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"-help", "-x"}, ""},
  };
  for (const auto& c : cases) {
    Parsed p = Parse(c.args);
    EXPECT_FALSE(p.ok) << c.args[0];
    EXPECT_EQ(p.err, c.message + kUsage) << c.args[0];
  }
}

}  // namespace
}  // namespace parleyd::cmd
