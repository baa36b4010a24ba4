#include "parleyd/logx/logx.h"

namespace parleyd::logx {

namespace {
class Nop final : public Logger {
 public:
  void Log(Level, std::string_view, const Fields&) override {}
};
}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
  }
  return "info";
}

std::shared_ptr<Logger> NopLogger() {
  static const std::shared_ptr<Logger> nop = std::make_shared<Nop>();
  return nop;
}

std::shared_ptr<Logger> OrNop(std::shared_ptr<Logger> logger) {
  return logger ? std::move(logger) : NopLogger();
}

}  // namespace parleyd::logx
