// Clock is the bridge's source of time: the edit throttle, the typing
// heartbeat and the digest's elapsed seconds read it, so tests can drive them
// with a fake clock instead of sleeping. RealClock() is the steady clock.
//
// Thread safety: implementations are safe for concurrent use.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace parleyd::bridge {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual base::Clock::time_point Now() = 0;
  // Waits until d has passed on this clock; returns ctx's error if it ends first.
  virtual base::Error Sleep(const base::Ctx& ctx, base::Clock::duration d) = 0;
};

// The process-wide steady clock.
std::shared_ptr<Clock> RealClock();

}  // namespace parleyd::bridge
