#include "parleyd/logx/logx.h"

#include <gtest/gtest.h>

namespace parleyd::logx {
namespace {

class Capture : public Logger {
 public:
  void Log(Level level, std::string_view message, const Fields& fields) override {
    base::OJson f = base::OJson::object();
    for (const auto& [k, v] : fields) f[k] = v;
    lines.push_back(std::string(LevelName(level)) + " " + std::string(message) + " " + f.dump());
  }
  std::vector<std::string> lines;
};

TEST(LoggerTest, LevelsAndFieldsKeepOrder) {
  Capture c;
  c.Debug("d");
  c.Info("i", {{"z", "last"}, {"a", 1}});
  c.Warn("w", {{"obj", base::Json{{"k", true}}}});
  c.Error("e", {{"err", "boom"}});
  EXPECT_EQ(c.lines, (std::vector<std::string>{
                         "debug d {}",
                         R"(info i {"z":"last","a":1})",
                         R"(warn w {"obj":{"k":true}})",
                         R"(error e {"err":"boom"})",
                     }));
}

TEST(LoggerTest, NopAndOrNop) {
  auto nop = NopLogger();
  ASSERT_NE(nop, nullptr);
  nop->Info("dropped", {{"a", 1}});
  EXPECT_EQ(OrNop(nullptr), nop);
  auto c = std::make_shared<Capture>();
  EXPECT_EQ(OrNop(c), c);
}

}  // namespace
}  // namespace parleyd::logx
