// CaptureLogger: a logx::Logger that keeps every line (level, message and
// fields as one JSON object) for tests to inspect.
//
// Thread safety: safe for concurrent use; Lines() returns a copy.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "parleyd/logx/logx.h"

namespace parleyd::fakes {

class CaptureLogger : public logx::Logger {
 public:
  struct Line {
    std::string level;
    std::string msg;
    base::Json fields;  // null when the line has none
  };

  void Log(logx::Level level, std::string_view msg, const logx::Fields& fields) override;
  std::vector<Line> Lines() const;
  // The lines of one level, e.g. "error".
  std::vector<Line> At(std::string_view level) const;

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace parleyd::fakes
