#include "parleyd/bridge/clock.h"

namespace parleyd::bridge {
namespace {

class realClock : public Clock {
 public:
  base::Clock::time_point Now() override { return base::Clock::now(); }
  base::Error Sleep(const base::Ctx& ctx, base::Clock::duration d) override { return base::SleepFor(ctx, d); }
};

}  // namespace

std::shared_ptr<Clock> RealClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<realClock>();
  return clock;
}

}  // namespace parleyd::bridge
