#include "testing/capture_logger/capture_logger.h"

namespace parleyd::fakes {

void CaptureLogger::Log(logx::Level level, std::string_view msg, const logx::Fields& fields) {
  base::Json f;
  for (const auto& x : fields) f[x.key] = x.value;
  std::lock_guard<std::mutex> lock(mu_);
  lines_.push_back({std::string(logx::LevelName(level)), std::string(msg), std::move(f)});
}

std::vector<CaptureLogger::Line> CaptureLogger::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::vector<CaptureLogger::Line> CaptureLogger::At(std::string_view level) const {
  std::vector<Line> out;
  for (auto& l : Lines()) {
    if (l.level == level) out.push_back(std::move(l));
  }
  return out;
}

}  // namespace parleyd::fakes
