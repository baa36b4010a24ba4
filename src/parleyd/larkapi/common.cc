#include "parleyd/larkapi/common.h"

#include <utility>

#include "base/text.h"

namespace parleyd::larkapi {

bool IsTokenInvalidCode(int64_t code) {
  switch (code) {
    case 99991661:  // missing access token
    case 99991663:  // tenant access token invalid or expired
    case 99991664:  // app access token invalid
    case 99991671:  // token format invalid
      return true;
    default:
      return false;
  }
}

base::Error MakeAPIError(APIError api) {
  std::string text = "feishu openapi error " + std::to_string(api.code) + ": " + api.msg;
  return base::Error::WithPayload(std::move(text), std::move(api));
}

const APIError* FindAPIError(const base::Error& err) { return err.As<APIError>(); }

std::string EscapeComponent(std::string_view s) { return base::PercentEncode(s); }

int NormalizeLogLevel(int level) { return level >= kLogDebug && level <= kLogError ? level : kLogWarn; }

namespace {

class FilteredLogger : public logx::Logger {
 public:
  FilteredLogger(std::shared_ptr<logx::Logger> inner, int level) : inner_(std::move(inner)), level_(level) {}
  void Log(logx::Level level, std::string_view message, const logx::Fields& fields) override {
    int scale = 1;
    switch (level) {
      case logx::Level::kDebug: scale = kLogDebug; break;
      case logx::Level::kInfo: scale = kLogInfo; break;
      case logx::Level::kWarn: scale = kLogWarn; break;
      case logx::Level::kError: scale = kLogError; break;
    }
    if (scale >= level_) inner_->Log(level, message, fields);
  }

 private:
  std::shared_ptr<logx::Logger> inner_;
  int level_;
};

}  // namespace

std::shared_ptr<logx::Logger> LevelLogger(std::shared_ptr<logx::Logger> inner, int level) {
  return std::make_shared<FilteredLogger>(logx::OrNop(std::move(inner)), NormalizeLogLevel(level));
}

}  // namespace parleyd::larkapi
