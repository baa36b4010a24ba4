#include "base/clock.h"

namespace base {
namespace {

class realTime : public TimeSource {
 public:
  Clock::time_point Now() override { return Clock::now(); }
  SysTime WallNow() override { return std::chrono::system_clock::now(); }
  Error Sleep(const Ctx& ctx, Clock::duration d) override { return SleepFor(ctx, d); }
};

}  // namespace

std::shared_ptr<TimeSource> RealTime() {
  static const std::shared_ptr<TimeSource> clock = std::make_shared<realTime>();
  return clock;
}

}  // namespace base
